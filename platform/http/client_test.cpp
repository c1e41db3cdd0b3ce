#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context_asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/client_impl.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"
#include "platform/httptrace/httptrace.h"

namespace platform::http {
namespace {

using testing::MakeCert;
using testing::PemPair;
using testing::TestServer;
using namespace std::chrono_literals;

// The client runs on a loop of its own, as it would on a data-plane loop.
class ClientTestLoop {
 public:
  ClientTestLoop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientTestLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  asio::io_context& Loop() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct ClientFetched {
  int status = 0;
  std::string body;
  std::string error;
  ClientErrorKind kind = ClientErrorKind::kOther;
  Header header, trailer;
  std::string proto;
};

asio::awaitable<ClientFetched> ClientFetch(Client* client, std::string method, std::string url, BodyPtr body = nullptr,
                                           Header header = {}, core::Context ctx = {}) {
  ClientFetched out;
  auto req = NewRequest(ctx, method, url, std::move(body));
  if (!req) {
    out.error = req.error().What();
    co_return out;
  }
  req->header = std::move(header);
  auto res = co_await client->RoundTrip(*req);
  if (!res) {
    out.error = res.error().What();
    out.kind = KindOf(res.error());
    co_return out;
  }
  out.status = res->status_code;
  out.header = res->header;
  out.proto = res->proto;
  auto b = co_await ReadAll(*res->body);
  if (b) {
    out.body = *b;
  } else {
    out.error = b.error().What();
  }
  out.trailer = res->body->Trailer();
  co_return out;
}

HandlerPtr ClientEcho() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-URI", r.request_uri);
    w.Header().Set("X-Agent", r.header.Has("User-Agent") ? "set" : "none");
    if (r.tls) w.Header().Set("X-SNI", r.tls->server_name);
    if (r.tls)
      w.Header().Set("X-Peer", r.tls->peer_certificates.empty() ? "none" : r.tls->peer_certificates[0].Subject());
    w.Header().Set("X-Proxy-Auth", r.header.Get("Proxy-Authorization"));
    std::string text = body ? *body : std::string("ERR");
    co_await w.Write(text);
  });
}

TEST(Client, KeepAliveReusesTheConnection) {
  TestServer ts(ClientEcho());
  ClientTestLoop loop;
  Client client;
  auto a = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/a"));
  auto b = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/b?x=%2F"));
  ASSERT_EQ(a.status, 200) << a.error;
  ASSERT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(a.header.Get("X-Remote"), b.header.Get("X-Remote"));
  EXPECT_EQ(b.header.Get("X-URI"), "/b?x=%2F");
  EXPECT_EQ(a.header.Get("X-Agent"), "none");
}

// Each server keeps its own idle connections: requests to two servers in turn, and to one by
// two names, each reach the server they name, on the connection that server's last request
// left (the pools are told apart by their keys, "http|host:port").
TEST(Client, EachTargetKeepsItsOwnConnections) {
  TestServer one(ClientEcho());
  TestServer two(ClientEcho());
  ClientTestLoop loop;
  Client client;
  const std::string one_port = one.URL().substr(one.URL().rfind(':'));
  const std::string urls[] = {one.URL(), two.URL(), "http://localhost" + one_port};
  std::string remote[3];
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto got = loop.Run(ClientFetch(&client, "GET", urls[i] + "/" + std::to_string(i)));
      ASSERT_EQ(got.status, 200) << urls[i] << ": " << got.error;
      EXPECT_EQ(got.header.Get("X-URI"), "/" + std::to_string(i));
      if (round == 0) {
        remote[i] = std::string(got.header.Get("X-Remote"));
      } else {
        EXPECT_EQ(got.header.Get("X-Remote"), remote[i]) << urls[i] << " in round " << round;
      }
    }
  }
  // A connection each: the same server by another name is another pool.
  EXPECT_NE(remote[0], remote[1]);
  EXPECT_NE(remote[0], remote[2]);
  EXPECT_NE(remote[1], remote[2]);
}

// Answers whose heads outgrow a connection's first read storage (4 KiB, twice, and more than
// twice at once), each on the connection that the one before left: what was read before the
// storage grew stays, and so do the answer's body and the next answer.
TEST(Client, HeadsLongerThanTheFirstReadStorage) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::size_t n = std::stoul(std::string(r.request_uri.substr(1)));
    w.Header().Set("X-Long", std::string(n, char('a' + n % 26)));
    w.Header().Set("X-Remote", r.remote_addr);
    co_await w.Write(r.request_uri);
  });
  TestServer ts(h);
  ClientTestLoop loop;
  Client client;
  std::string remote;
  for (std::size_t n : {10u, 5000u, 9000u, 20000u, 100u}) {
    auto got = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/" + std::to_string(n)));
    ASSERT_EQ(got.status, 200) << n << ": " << got.error;
    EXPECT_EQ(got.header.Get("X-Long"), std::string(n, char('a' + n % 26))) << n;
    EXPECT_EQ(got.body, "/" + std::to_string(n));
    if (remote.empty()) remote = got.header.Get("X-Remote");
    EXPECT_EQ(got.header.Get("X-Remote"), remote) << n << ": a new connection";
  }
}

// An upstream that ends kept-alive connections after a short idle time: a request with a body
// cannot be sent again, so the pool must notice the closed connection before it sends anything
// (the request is written once). One without a body may go out on the closed connection first
// and is then sent again on a new one.
TEST(Client, IdleConnectionClosedByTheServerIsNotReused) {
  TestServer ts(ClientEcho(), ServerOptions{.idle_timeout = 50ms});
  ClientTestLoop loop;
  Client client;
  for (bool with_body : {true, false}) {
    SCOPED_TRACE(with_body ? "POST with a body" : "GET");
    auto method = with_body ? "POST" : "GET";
    auto body = [&](const char* text) { return with_body ? NewStringBody(text) : nullptr; };
    auto first = loop.Run(ClientFetch(&client, method, ts.URL() + "/a", body("one")));
    ASSERT_EQ(first.status, 200) << first.error;
    std::this_thread::sleep_for(300ms);
    std::atomic<int> written = 0;
    auto ctx = httptrace::WithClientTrace({}, {.WroteHeaders = {}, .WroteRequest = [&] { ++written; }});
    auto second = loop.Run(ClientFetch(&client, method, ts.URL() + "/b", body("two"), {}, ctx));
    ASSERT_EQ(second.status, 200) << second.error;
    EXPECT_EQ(second.body, with_body ? "two" : "");
    EXPECT_NE(first.header.Get("X-Remote"), second.header.Get("X-Remote"));
    if (with_body) {
      EXPECT_EQ(written.load(), 1);
    }
  }
}

// Leaves `n` idle connections to `url` in the client's pool: requests sent at once, which the
// handler holds long enough that each takes a connection of its own.
void ClientFillPool(Client& client, ClientTestLoop& loop, const std::string& url, int n) {
  std::vector<std::future<ClientFetched>> at_once;
  for (int i = 0; i < n; ++i) {
    at_once.push_back(asio::co_spawn(loop.Loop(), ClientFetch(&client, "GET", url), asio::use_future));
  }
  for (auto& f : at_once) ASSERT_EQ(f.get().status, 200);
}

// Several idle connections that the server closed at once (a restart, say): a request sent
// again after the first of them failed must not take another.
TEST(Client, ARequestSentAgainTakesNoOtherClosedConnection) {
  auto slow = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await core::AsyncSleep(r.Ctx(), 30ms);
    co_await w.Write("ok");
  });
  TestServer ts(slow, ServerOptions{.idle_timeout = 50ms});
  ClientTestLoop loop;
  ClientOptions opt;
  opt.max_idle_conns_per_host = 4;
  Client client(opt);
  ClientFillPool(client, loop, ts.URL() + "/", 3);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::this_thread::sleep_for(300ms);
  auto again = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/"));
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_EQ(again.body, "ok");
}

// Idle connections that the server closes as the next request arrives on each (its idle timer
// firing while the request is on its way, which asking the socket cannot tell): a request that
// may be sent twice goes again on one pooled connection after another, and is answered on a new
// one. A request that may have been acted on (not idempotent, with no idempotency key) is sent
// once and fails.
TEST(Client, ARequestGoesAgainUntilAConnectionThatWasNotReusedAnswersIt) {
  struct Case {
    const char* name;
    const char* method;
    const char* header;  // a field the request carries, or none
    bool goes_again;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"GET", "GET", nullptr, true},
           {"HEAD", "HEAD", nullptr, true},
           {"a POST without a body", "POST", nullptr, false},
           {"a DELETE", "DELETE", nullptr, false},
           {"a POST with an idempotency key", "POST", "Idempotency-Key", true},
           {"a POST with X-Idempotency-Key", "POST", "X-Idempotency-Key", true},
       }) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::set<std::string> seen;
    auto first_only = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      bool again = false;
      {
        std::lock_guard lock(mu);
        again = !seen.insert(r.remote_addr).second;
      }
      if (again) {
        if (auto conn = w.Hijack()) (*conn)->Close();
        co_return;
      }
      co_await core::AsyncSleep(r.Ctx(), 30ms);  // so that requests at once take a connection each
      co_await w.Write("ok");
    });
    TestServer ts(first_only);
    ClientTestLoop loop;
    ClientOptions opt;
    opt.max_idle_conns_per_host = 4;
    Client client(opt);
    ClientFillPool(client, loop, ts.URL() + "/", 3);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Header h;
    if (tc.header) h.Set(tc.header, "k-1");
    auto again = loop.Run(ClientFetch(&client, tc.method, ts.URL() + "/", nullptr, std::move(h)));
    std::lock_guard lock(mu);
    if (tc.goes_again) {
      EXPECT_EQ(again.status, 200) << again.error;
      if (std::string_view(tc.method) == "GET") {
        EXPECT_EQ(again.body, "ok");
      }
      EXPECT_EQ(seen.size(), 4u);
    } else {
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.kind, ClientErrorKind::kEOF) << again.error;
      EXPECT_EQ(seen.size(), 3u);
    }
  }
}

// A body that arrives in pieces of unknown total length.
class ClientPiecesBody final : public Body {
 public:
  explicit ClientPiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<IoResult> Read(std::span<char> buf) override {
    if (i_ == pieces_.size()) co_return IoResult{asio::error::eof, 0};
    const std::string& p = pieces_[i_];
    std::size_t n = std::min(p.size() - off_, buf.size());
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      ++i_;
      off_ = 0;
    }
    co_return IoResult{{}, n};
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0, off_ = 0;
};

TEST(Client, StreamsBodiesBothWays) {
  auto big = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    std::string block(50000, 'q');
    for (int i = 0; i < 10; ++i) co_await w.Write(block);
    w.Header().Set(std::string(kTrailerPrefix) + "X-Got", std::to_string(body ? body->size() : 0));
  });
  TestServer ts(big);
  ClientTestLoop loop;
  Client client;
  auto body = std::make_shared<ClientPiecesBody>(std::vector<std::string>{"abc", std::string(100000, 'd'), "efg"});
  auto f = loop.Run(ClientFetch(&client, "POST", ts.URL() + "/up", body));
  ASSERT_EQ(f.status, 200) << f.error;
  EXPECT_EQ(f.body.size(), 500000u);
  EXPECT_EQ(f.trailer.Get("X-Got"), "100006");
}

TEST(Client, ErrorKinds) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/close") {
      auto c = w.Hijack();
      if (c) (*c)->Close();
      co_return;
    }
    if (r.url.path == "/slow") {
      co_await core::AsyncSleep(r.Ctx(), 3s);
    }
    co_await w.Write("late");
  });
  TestServer ts(h);
  ClientTestLoop loop;
  Client client;
  auto eof = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/close"));
  EXPECT_EQ(eof.kind, ClientErrorKind::kEOF) << eof.error;
  EXPECT_EQ(eof.error, "EOF");

  Client impatient({.response_header_timeout = 100ms});
  auto slow = loop.Run(ClientFetch(&impatient, "GET", ts.URL() + "/slow"));
  EXPECT_EQ(slow.kind, ClientErrorKind::kTimeout) << slow.error;

  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);
  auto canceled = loop.Run(ClientFetch(&client, "GET", ts.URL() + "/slow", nullptr, {}, ctx));
  EXPECT_EQ(canceled.kind, ClientErrorKind::kCanceled) << canceled.error;

  // Nothing listens on the port of a closed acceptor.
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto refused = loop.Run(ClientFetch(&client, "GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(refused.kind, ClientErrorKind::kNetwork) << refused.error;
  EXPECT_NE(refused.error.find("dial tcp 127.0.0.1:"), std::string::npos) << refused.error;
}

// A dial on a loop: by address, by a name the resolver gives addresses for (each tried in turn:
// "localhost" may name ::1 first, where nothing listens), and one that the server leaves waiting
// (its backlog full) ends at the dial timeout.
// A loop of its own for one exchange that keeps nothing alive, as a caller that runs a loop until
// its work is done: the dial leaves nothing behind on the loop (no timer still waiting for its
// timeout), so the loop's run ends with the exchange.
TEST(Client, ALoopOfItsOwnEndsWithItsExchange) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("hi"); });
  TestServer ts(h);
  asio::io_context loop(1);
  Client client;  // its dial timeout (30 s) far beyond the wait below
  ClientFetched got;
  Header close;
  close.Set("Connection", "close");
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> { got = co_await ClientFetch(&client, "GET", ts.URL() + "/", nullptr, close); },
      asio::detached);
  loop.run_for(5s);
  EXPECT_EQ(got.body, "hi") << got.error;
  EXPECT_TRUE(loop.stopped()) << "work left on the loop after its exchange";
}

TEST(Client, DialsByAddressOrNameWithinTheDialTimeout) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("hi"); });
  TestServer ts(h);
  ClientTestLoop loop;
  Client client;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto got = loop.Run(ClientFetch(&client, "GET", "http://" + host + ":" + std::to_string(ts.Port()) + "/"));
    EXPECT_EQ(got.status, 200) << host << ": " << got.error;
    EXPECT_EQ(got.body, "hi") << host;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const auto to = full.local_endpoint();
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io, asio::ip::tcp::v4());
    fillers.back().non_blocking(true);
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  Client impatient({.dial_timeout = 200ms});
  auto waited = loop.Run(ClientFetch(&impatient, "GET", "http://127.0.0.1:" + std::to_string(to.port()) + "/"));
  // A host that answers a full backlog's SYN with a reset ends the dial at once.
  if (waited.kind == ClientErrorKind::kNetwork) GTEST_SKIP() << "the dial ended at once: " << waited.error;
  EXPECT_EQ(waited.kind, ClientErrorKind::kTimeout) << waited.error;
  EXPECT_EQ(waited.error, "dial tcp 127.0.0.1:" + std::to_string(to.port()) + ": i/o timeout");
}

TEST(Client, UpgradeHandsOverTheConnection) {
  auto h = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    auto c = w.Hijack();
    if (!c) co_return;
    ConnPtr conn = std::move(*c);
    co_await conn->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhi");
    char buf[64];
    auto r = co_await conn->ReadSome(buf);
    std::string echo(buf, r.n);
    co_await conn->Write(echo);
    conn->Close();
  });
  TestServer ts(h);
  ClientTestLoop loop;
  Client client;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto req = NewRequest({}, "GET", ts.URL() + "/ws");
    req->header.Set("Connection", "Upgrade");
    req->header.Set("Upgrade", "echo");
    auto res = co_await client.RoundTrip(*req);
    if (!res) co_return "error: " + res.error().What();
    if (res->status_code != 101 || !res->upgraded) co_return "no upgrade";
    std::string got;
    char buf[64];
    auto r1 = co_await res->upgraded->ReadSome(buf);
    got.append(buf, r1.n);
    co_await res->upgraded->Write("ping");
    while (got.size() < 6) {
      auto r2 = co_await res->upgraded->ReadSome(buf);
      if (r2.n == 0) break;
      got.append(buf, r2.n);
    }
    co_return got;
  };
  EXPECT_EQ(loop.Run(run()), "hiping");
}

TEST(Client, SendsThroughAnHTTPProxy) {
  TestServer proxy(ClientEcho());
  ClientTestLoop loop;
  ClientOptions opt;
  std::string addr = "127.0.0.1:" + std::to_string(proxy.Port());
  opt.proxy = [addr](const Request&) { return std::optional<ProxyURL>(ProxyURL{"http", addr, "user:pa%20ss"}); };
  Client client(opt);
  auto f = loop.Run(ClientFetch(&client, "GET", "http://origin.test:8080/path?q=1"));
  ASSERT_EQ(f.status, 200) << f.error;
  EXPECT_EQ(f.header.Get("X-URI"), "http://origin.test:8080/path?q=1");
  EXPECT_EQ(f.header.Get("X-Host"), "origin.test:8080");
  EXPECT_EQ(f.header.Get("X-Proxy-Auth"), "Basic dXNlcjpwYSBzcw==");
}

// Where a round trip dials: the URL's host when it has its port (taken as it is), else with the
// scheme's; IPv6 names in brackets; what is not a name and a port made into one.
TEST(CanonicalAddr, TheHostWithItsPort) {
  struct Case {
    std::string host;
    std::string scheme;
    std::string want;
  } cases[] = {
      {"127.0.0.1:8080", "http", "127.0.0.1:8080"},
      {"example.test", "http", "example.test:80"},
      {"example.test", "https", "example.test:443"},
      {"example.test:", "https", "example.test:443"},
      {"[::1]:8443", "https", "[::1]:8443"},
      {"[::1]", "http", "[::1]:80"},
      {"[::1]x:80", "http", "[::1]:80"},
      {"[ab]:80", "http", "ab:80"},
      {"[ab]:", "http", "ab:80"},
      {"a:b:80", "http", "[a:b]:80"},
      {"a-name-longer-than-a-string-keeps:65535", "http", "a-name-longer-than-a-string-keeps:65535"},
  };
  // One string for all, as a round trip's: each address written over the one before.
  std::string addr = "a text of some length before the first";
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    internal::CanonicalAddr(addr, u, u.Hostname(), c.scheme);
    EXPECT_EQ(addr, c.want) << c.host << " " << c.scheme;
    std::string fresh;
    internal::CanonicalAddr(fresh, u, u.Hostname(), c.scheme);
    EXPECT_EQ(fresh, c.want) << c.host << " " << c.scheme;
  }
}

TEST(ProxyFromEnvironment, ChoosesByScheme) {
  ::setenv("HTTP_PROXY", "proxy.test:3128", 1);
  ::setenv("HTTPS_PROXY", "http://secure.test:8443", 1);
  ::setenv("NO_PROXY", "internal.test,.corp.test:8080", 1);
  auto proxy = ProxyFromEnvironment();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  struct Case {
    std::string url;
    std::string want;  // proxy host, empty: direct
  } cases[] = {
      {"http://a.test/", "proxy.test:3128"}, {"https://a.test/", "secure.test:8443"},
      {"http://internal.test/", ""},         {"http://x.internal.test/", ""},
      {"http://a.corp.test:8080/", ""},      {"http://a.corp.test:9090/", "proxy.test:3128"},
      {"http://localhost:80/", ""},          {"http://127.0.0.1/", ""},
  };
  for (const auto& c : cases) {
    auto req = NewRequest({}, "GET", c.url);
    auto p = proxy(*req);
    EXPECT_EQ(p ? p->host : "", c.want) << c.url;
  }
}

// With one of the two proxies set, or none, the scheme without one goes direct and the other
// through its proxy.
TEST(ProxyFromEnvironment, ASchemeWithoutAProxyGoesDirect) {
  struct Case {
    const char* http_proxy;   // null: unset
    const char* https_proxy;  // null: unset
    std::string want_http;    // the proxy host of http://a.test/, empty: direct
    std::string want_https;
  } cases[] = {
      {nullptr, nullptr, "", ""},
      {"proxy.test:3128", nullptr, "proxy.test:3128", ""},
      {nullptr, "secure.test:8443", "", "secure.test:8443"},
  };
  // The process's own proxy settings are out of the way for the test, and back after it.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::string>> saved;
    SavedEnv() {
      for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
        if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
        ::unsetenv(name);
      }
    }
    ~SavedEnv() {
      for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
  } saved_env;
  for (const auto& c : cases) {
    if (c.http_proxy) ::setenv("HTTP_PROXY", c.http_proxy, 1);
    if (c.https_proxy) ::setenv("HTTPS_PROXY", c.https_proxy, 1);
    auto proxy = ProxyFromEnvironment();
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(proxy);
    auto http = proxy(*NewRequest({}, "GET", "http://a.test/"));
    auto https = proxy(*NewRequest({}, "GET", "https://a.test/"));
    EXPECT_EQ(http ? http->host : "", c.want_http) << (c.http_proxy ? c.http_proxy : "-");
    EXPECT_EQ(https ? https->host : "", c.want_https) << (c.https_proxy ? c.https_proxy : "-");
  }
}

class ClientTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCert("Test CA", {});
    other_ca_ = MakeCert("Other CA", {});
    auto s = MakeCert("server.test", {"DNS:server.test", "IP:127.0.0.1"}, &ca_);
    server_ = *LoadKeyPair(s.cert, s.key);
    auto c = MakeCert("client one", {}, &ca_, /*client=*/true);
    client_ = *LoadKeyPair(c.cert, c.key);
    auto stranger = MakeCert("stranger", {}, &other_ca_, /*client=*/true);
    stranger_ = *LoadKeyPair(stranger.cert, stranger.key);
  }
  ServerTLSContextPtr Server(ClientAuthType auth, std::vector<std::string> alpn = {"http/1.1"}) {
    ServerTLSConfig cfg;
    cfg.certificates = {server_};
    cfg.next_protos = std::move(alpn);
    cfg.client_auth = auth;
    cfg.client_cas.AppendPEM(ca_.cert);
    return *ServerTLSContext::New(cfg);
  }
  ClientOptions Options(KeyPairPtr cert = nullptr) {
    ClientOptions o;
    o.tls.root_cas.AppendPEM(ca_.cert);
    if (cert) o.tls.certificates = {cert};
    return o;
  }
  PemPair ca_, other_ca_;
  KeyPairPtr server_, client_, stranger_;
};

TEST_F(ClientTLS, CustomRootsAndServerName) {
  TestServer ts(ClientEcho(), {}, Server(ClientAuthType::kNoClientCert));
  ClientTestLoop loop;
  Client trusting(Options());
  auto ok = loop.Run(ClientFetch(&trusting, "GET", ts.URL("https") + "/"));
  ASSERT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.header.Get("X-SNI"), "");  // no SNI for an IP address

  auto named = Options();
  named.tls.server_name = "server.test";
  Client sni(named);
  auto n = loop.Run(ClientFetch(&sni, "GET", ts.URL("https") + "/"));
  ASSERT_EQ(n.status, 200) << n.error;
  EXPECT_EQ(n.header.Get("X-SNI"), "server.test");

  auto wrong = Options();
  wrong.tls.server_name = "other.test";
  Client mismatch(wrong);
  auto bad = loop.Run(ClientFetch(&mismatch, "GET", ts.URL("https") + "/"));
  EXPECT_EQ(bad.kind, ClientErrorKind::kNetwork) << bad.error;

  Client system_roots;
  auto untrusted = loop.Run(ClientFetch(&system_roots, "GET", ts.URL("https") + "/"));
  EXPECT_EQ(untrusted.kind, ClientErrorKind::kNetwork) << untrusted.error;

  ClientOptions insecure;
  insecure.tls.insecure_skip_verify = true;
  Client skip(insecure);
  auto skipped = loop.Run(ClientFetch(&skip, "GET", ts.URL("https") + "/"));
  EXPECT_EQ(skipped.status, 200) << skipped.error;
}

TEST_F(ClientTLS, ClientCertificatePolicies) {
  enum Sent { kNone, kTrusted, kStranger };
  struct Case {
    ClientAuthType auth;
    Sent sent;
    bool ok;
    std::string peer;
  } cases[] = {
      {ClientAuthType::kNoClientCert, kTrusted, true, "none"},
      {ClientAuthType::kRequestClientCert, kNone, true, "none"},
      {ClientAuthType::kRequestClientCert, kStranger, true, "CN=stranger"},
      {ClientAuthType::kRequireAnyClientCert, kNone, false, ""},
      {ClientAuthType::kRequireAnyClientCert, kStranger, true, "CN=stranger"},
      {ClientAuthType::kVerifyClientCertIfGiven, kNone, true, "none"},
      {ClientAuthType::kVerifyClientCertIfGiven, kStranger, false, ""},
      {ClientAuthType::kVerifyClientCertIfGiven, kTrusted, true, "CN=client one"},
      {ClientAuthType::kRequireAndVerifyClientCert, kNone, false, ""},
      {ClientAuthType::kRequireAndVerifyClientCert, kStranger, false, ""},
      {ClientAuthType::kRequireAndVerifyClientCert, kTrusted, true, "CN=client one"},
  };
  ClientTestLoop loop;
  for (const auto& c : cases) {
    TestServer ts(ClientEcho(), {}, Server(c.auth));
    Client client(Options(c.sent == kTrusted ? client_ : c.sent == kStranger ? stranger_ : nullptr));
    auto f = loop.Run(ClientFetch(&client, "GET", ts.URL("https") + "/"));
    std::string label = "policy " + std::to_string(int(c.auth)) + " sent " + std::to_string(int(c.sent));
    if (c.ok) {
      EXPECT_EQ(f.status, 200) << label << ": " << f.error;
      EXPECT_EQ(f.header.Get("X-Peer"), c.peer) << label;
    } else {
      EXPECT_NE(f.status, 200) << label;
    }
  }
}

TEST_F(ClientTLS, HTTP2ByALPNMultiplexesAndKeepsUpgradesOnHTTP11) {
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body);
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("Trailer", "X-Len");
    co_await w.Write(std::string(20000, 'h'));
    w.Header().Set("X-Len", std::to_string(body ? body->size() : 0));
  });
  TestServer ts(h, {}, Server(ClientAuthType::kNoClientCert, {"h2", "http/1.1"}));
  ClientTestLoop loop;
  Client client(Options());
  std::string url = ts.URL("https") + "/";
  auto body = std::make_shared<ClientPiecesBody>(std::vector<std::string>{std::string(70000, 'a'), "bc"});
  auto first = loop.Run(ClientFetch(&client, "POST", url, body));
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.proto, "HTTP/2.0");
  EXPECT_EQ(first.header.Get("X-Proto"), "HTTP/2.0");
  EXPECT_EQ(first.body.size(), 20000u);
  EXPECT_EQ(first.trailer.Get("X-Len"), "70002");

  // Many requests at once share the one connection.
  auto many = [&]() -> asio::awaitable<std::vector<ClientFetched>> {
    std::vector<ClientFetched> out(8);
    int done = 0;
    auto ex = co_await asio::this_coro::executor;
    for (auto& f : out) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            f = co_await ClientFetch(&client, "GET", url);
            ++done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < 8) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return out;
  };
  for (const auto& f : loop.Run(many())) {
    EXPECT_EQ(f.status, 200) << f.error;
    EXPECT_EQ(f.header.Get("X-Remote"), first.header.Get("X-Remote"));
  }
  Header upgrade;
  upgrade.Set("Connection", "Upgrade");
  upgrade.Set("Upgrade", "websocket");
  auto up = loop.Run(ClientFetch(&client, "GET", url, nullptr, upgrade));
  EXPECT_EQ(up.header.Get("X-Proto"), "HTTP/1.1") << up.error;
}

TEST(Client, H2CSchemeUsesPriorKnowledge) {
  TestServer ts(ClientEcho(), {.h2c = true});
  ClientTestLoop loop;
  Client client;
  auto f = loop.Run(ClientFetch(&client, "GET", "h2c://127.0.0.1:" + std::to_string(ts.Port()) + "/x?y=1"));
  ASSERT_EQ(f.status, 200) << f.error;
  EXPECT_EQ(f.header.Get("X-Proto"), "HTTP/2.0");
  EXPECT_EQ(f.header.Get("X-URI"), "/x?y=1");
}

// Retries rely on the trace to know whether a request reached a server.
TEST(Client, TellsTheClientTraceWhenTheRequestIsWritten) {
  TestServer ts(ClientEcho(), {.h2c = true});
  ClientTestLoop loop;
  Client client;
  for (std::string scheme : {"http", "h2c"}) {
    for (bool with_body : {false, true}) {
      std::atomic<int> headers = 0, request = 0;
      auto ctx =
          httptrace::WithClientTrace({}, {.WroteHeaders = [&] { ++headers; }, .WroteRequest = [&] { ++request; }});
      auto url = scheme + "://127.0.0.1:" + std::to_string(ts.Port()) + "/t";
      auto f = loop.Run(ClientFetch(&client, with_body ? "POST" : "GET", url,
                                    with_body ? NewStringBody("payload") : nullptr, {}, ctx));
      ASSERT_EQ(f.status, 200) << scheme << " " << f.error;
      EXPECT_EQ(headers.load(), 1) << scheme << " body " << with_body;
      EXPECT_EQ(request.load(), 1) << scheme << " body " << with_body;
    }
  }
  std::atomic<int> headers = 0;
  auto ctx = httptrace::WithClientTrace({}, {.WroteHeaders = [&] { ++headers; }, .WroteRequest = {}});
  auto refused = loop.Run(ClientFetch(&client, "GET", "http://127.0.0.1:1/", nullptr, {}, ctx));
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(headers.load(), 0);
}

TEST(TLSConfig, NamesOfSuitesCurvesAndVersions) {
  auto ca = MakeCert("CA", {});
  auto s = MakeCert("s", {"IP:127.0.0.1"}, &ca);
  auto pair = *LoadKeyPair(s.cert, s.key);
  EXPECT_EQ(CipherSuiteID("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"), 0xc02b);
  EXPECT_EQ(CipherSuiteName(0x1301), "TLS_AES_128_GCM_SHA256");
  ServerTLSConfig cfg{.certificates = {pair},
                      .max_version = kVersionTLS12,
                      .cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
                      .curve_preferences = {"CurveP384"}};
  TestServer ts(ClientEcho(), {}, *ServerTLSContext::New(cfg));
  ClientTestLoop loop;
  ClientOptions o;
  o.tls.insecure_skip_verify = true;
  Client client(o);
  auto run = [&]() -> asio::awaitable<std::string> {
    auto req = NewRequest({}, "GET", ts.URL("https") + "/");
    auto res = co_await client.RoundTrip(*req);
    if (!res) co_return res.error().What();
    co_await ReadAll(*res->body);
    co_return fmt::format("{:x} {}", res->tls->version, res->tls->cipher_suite_name);
  };
  EXPECT_EQ(loop.Run(run()), "303 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");

  for (auto bad :
       std::vector<ServerTLSConfig>{{.cipher_suites = {"TLS_NOT_A_SUITE"}}, {.curve_preferences = {"CurveP999"}}}) {
    EXPECT_FALSE(ServerTLSContext::New(bad));
  }
  EXPECT_FALSE(LoadKeyPair(s.cert, ca.key));
  EXPECT_FALSE(LoadKeyPair("junk", s.key));
}

// A request body that breaks off after its first bytes, optionally cancelling the request's
// context at that moment (as a server does when its client resets the stream).
class ClientBreakingBody final : public Body {
 public:
  explicit ClientBreakingBody(core::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    if (!sent_) {
      sent_ = true;
      std::memset(buffer.data(), 'a', 4);
      co_return IoResult{{}, 4};
    }
    if (cancel_) cancel_();
    co_return IoResult{make_error_code(boost::system::errc::bad_message), 0};
  }

 private:
  core::CancelFunc cancel_;
  bool sent_ = false;
};

TEST(Client, RequestBodyBreakingOffEndsTheRoundTripAndNothingTouchesItsConnectionLater) {
  // Cancelling queues an abort of the connection, which the failed round trip has already
  // released by the time it runs.
  // Over HTTP/2 the broken body resets the stream, which must not read as the server's fault.
  struct Case {
    std::string name;
    bool h2c;
    bool cancel;
    ClientErrorKind kind;
  } cases[] = {
      {"cancelled as the body broke off", false, true, ClientErrorKind::kCanceled},
      {"body broke off alone: the caller's fault", false, false, ClientErrorKind::kRequestBody},
      {"HTTP/2: cancelled as the body broke off", true, true, ClientErrorKind::kCanceled},
      {"HTTP/2: body broke off alone: the caller's fault", true, false, ClientErrorKind::kRequestBody},
  };
  TestServer upstream(ClientEcho()), h2c_upstream(ClientEcho(), {.h2c = true});
  ClientTestLoop loop;
  Client client;
  for (const auto& c : cases) {
    std::string url = c.h2c ? "h2c://127.0.0.1:" + std::to_string(h2c_upstream.Port()) + "/" : upstream.URL() + "/";
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = core::WithCancel(core::Context());
      auto body = std::make_shared<ClientBreakingBody>(c.cancel ? cancel : core::CancelFunc{});
      ClientFetched f = loop.Run(ClientFetch(&client, "POST", url, body, {}, ctx));
      EXPECT_EQ(f.kind, c.kind) << c.name << ": " << f.error;
    }
    // The loop still runs requests after the aborts it had queued.
    EXPECT_EQ(loop.Run(ClientFetch(&client, "POST", url, NewStringBody("ok"))).status, 200) << c.name;
  }
}

// A request cancelled while its answer is read (its client went away as the last bytes came
// in): the cancellation closes the connection, which must not go back to the pool, or the next
// request would be written to a closed socket.
TEST(Client, AConnectionClosedByACancelledRequestStaysOutOfThePool) {
  auto hello = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("hello"); });
  TestServer ts(hello);
  ClientTestLoop loop;
  Client client;
  std::string url = ts.URL() + "/";
  auto cancelled = [&]() -> asio::awaitable<std::string> {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    auto req = NewRequest(ctx, "GET", url, nullptr);
    auto res = co_await client.RoundTrip(*req);
    if (!res) co_return res.error().What();
    cancel();
    // The abort runs on the loop; the body, buffered with the head, is read after it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto body = co_await ReadAll(*res->body);
    co_return body ? *body : body.error().What();
  };
  for (int i = 0; i < 3; ++i) {
    loop.Run(cancelled());
    auto next = loop.Run(ClientFetch(&client, "GET", url));
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.body, "hello");
  }
}

// A server slow to answer "100 Continue" (ours sends it when the handler reads the body): when
// the wait ends the body goes out anyway, on the same connection, and the answer comes back.
TEST(Client, ABodyWaitingForContinueIsSentWhenTheWaitEnds) {
  auto slow_reader = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await core::AsyncSleep(r.Ctx(), 200ms);
    auto body = co_await ReadAll(*r.body);
    std::string text = body ? *body : std::string("ERR");
    co_await w.Write(text);
  });
  TestServer ts(slow_reader);
  ClientTestLoop loop;
  ClientOptions opt;
  opt.expect_continue_timeout = 20ms;
  Client client(opt);
  Header h;
  h.Set("Expect", "100-continue");
  auto f = loop.Run(ClientFetch(&client, "PUT", ts.URL() + "/up", NewStringBody("data"), h));
  EXPECT_EQ(f.status, 200) << f.error;
  EXPECT_EQ(f.body, "data");
}

// A client may end after the loops it ran on (a loop of a finished test, a thread that
// stopped first): it must not post to them nor close their sockets then, and a loop that
// takes a destroyed one's place, at the same address, gets connections of its own.
TEST(Client, OutlivesTheLoopsItRanOn) {
  struct Case {
    std::string name;
    bool h2c;
  } cases[] = {{"HTTP/1.1 idle connection", false}, {"HTTP/2 connection", true}};
  for (const auto& c : cases) {
    TestServer ts(ClientEcho(), {.h2c = c.h2c});
    std::string url = (c.h2c ? "h2c" : "http") + std::string("://127.0.0.1:") + std::to_string(ts.Port()) + "/";
    auto client = std::make_unique<Client>();
    std::optional<asio::io_context> loop;
    auto fetch_on_fresh_loop = [&] {
      loop.emplace(1);
      auto f = asio::co_spawn(*loop, ClientFetch(client.get(), "GET", url), asio::use_future);
      // Run only until the answer is in: the pool's idle reaper and the HTTP/2 session's
      // reader keep the loop busy after it.
      while (f.wait_for(0s) != std::future_status::ready) loop->run_one();
      return f.get();
    };
    ClientFetched first = fetch_on_fresh_loop();
    ASSERT_EQ(first.status, 200) << c.name << ": " << first.error;
    loop.reset();
    ClientFetched second = fetch_on_fresh_loop();
    ASSERT_EQ(second.status, 200) << c.name << ": " << second.error;
    EXPECT_NE(first.header.Get("X-Remote"), second.header.Get("X-Remote")) << c.name;
    loop.reset();
    client->CloseIdleConnections();
    client.reset();
  }
}

}  // namespace
}  // namespace platform::http

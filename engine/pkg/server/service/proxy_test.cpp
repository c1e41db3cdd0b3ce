// The reverse proxy against real upstream servers on loopback: nginx and our own server
// (HTTP/1.1, h2c, HTTP/2 over TLS, WebSocket), and a raw socket server that resets.
#include "engine/pkg/server/service/proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <cctype>
#include <mutex>
#include <set>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/service/roundtripper.h"
#include "platform/core/context_asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/status.h"
#include "platform/http/support_testing.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::server::service {
namespace {

namespace http = platform::http;
namespace core = platform::core;
namespace dynamic = config::dynamic;
namespace static_ = config::static_;
using http::testing::Eventually;
using http::testing::Nginx;
using http::testing::RawClient;
using http::testing::TestServer;
using namespace std::chrono_literals;

// Leaves everything but the timeouts at the section's defaults. With no argument the section has
// no timeouts at all, and clientOptions then falls back on its own values.
static_::ServersTransport Transport(std::optional<static_::ForwardingTimeouts> timeouts = std::nullopt) {
  static_::ServersTransport st;
  st.ForwardingTimeouts = timeouts;
  return st;
}

// What the server balancer does before the proxy: the request's URL becomes the server's.
struct ProxySetup {
  // Parsed once in Front; this URL then replaces the whole URL of each request, path included.
  std::string server;
  // Unset, true and false are three separate inputs to buildProxy; unset is expected to act like
  // true.
  std::optional<bool> passHostHeader = std::nullopt;
  std::optional<dynamic::ResponseForwarding> forwarding = std::nullopt;
  static_::ServersTransport transport = Transport();
  ResponseModifier modifier = {};
  // Sees the status the proxy wrote (the client may be gone by then).
  std::function<void(int)> onStatus = {};
};

// Passes each call on to the wrapped writer and reports the status first, so the observer hears of
// it even when the write that follows reaches nobody. It holds the writer by reference and must
// not outlive the request.
class StatusSpy final : public http::ResponseWriter {
 public:
  StatusSpy(http::ResponseWriter& w, std::function<void(int)> on) : w_(w), on_(std::move(on)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // Most tests set no observer, and calling an empty std::function would throw.
    if (on_) on_(code);
    w_.WriteHeader(code);
  }
  asio::awaitable<http::IoResult> Write(std::string_view d) override { return w_.Write(d); }
  asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
  core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
  std::function<void(int)> on_;
};

// Builds the proxy once and lets the handler own it, so the requests sent to one front share its
// transport and pooled connections. The connection reuse test depends on this.
http::HandlerPtr Front(ProxySetup setup) {
  auto rt = createRoundtripper(setup.transport);
  EXPECT_TRUE(rt.has_value());
  auto proxy = buildProxy(setup.passHostHeader, setup.forwarding, *rt, newBufferPool(), setup.modifier);
  EXPECT_TRUE(proxy.has_value()) << proxy.error().What();
  auto server = http::ParseURL(setup.server);
  EXPECT_TRUE(server.has_value());
  // The captures are copies because setup is gone by the time the first request arrives.
  return http::HandlerFunc([server = *server, proxy = *proxy, on = setup.onStatus](
                               http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // The clone keeps the client's request_uri while its URL becomes the server's; the proxy later
    // takes path and query from that request_uri. Clone and spy live in the coroutine frame until
    // the proxy has finished.
    http::Request chosen = r.Clone();
    chosen.url = server;
    StatusSpy spy(w, on);
    co_await proxy->ServeHTTP(spy, chosen);
  });
}

// Reads until the connection ends, so callers send "Connection: close" to mark the end of the
// answer.
std::string Exchange(uint16_t port, const std::string& request) {
  RawClient c(port);
  c.Send(request);
  return c.ReadAll();
}

// The body of a whole answer, chunked or not.
std::string Body(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  if (pos == std::string::npos) return "";
  std::string head = response.substr(0, pos);
  std::string rest = response.substr(pos + 4);
  // Without chunked framing the rest is the body as it stands; a Content-Length is not compared
  // with it.
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  // Each round reads a hexadecimal size line, takes that many bytes and drops them with both line
  // ends. For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so 1+2+5+2 = 10 bytes go and the
  // remaining "0" line ends the loop.
  for (;;) {
    auto eol = rest.find("\r\n");
    // A stream cut off between chunks yields the part collected so far instead of an error.
    if (eol == std::string::npos) return body;
    std::size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
    if (n == 0) return body;
    body += rest.substr(eol + 2, n);
    rest.erase(0, eol + 2 + n + 2);
  }
}

// nginx reports what reached it: $request_uri is the undecoded target, and the brackets make an
// empty User-Agent visible in the comparison.
constexpr const char* kEchoLocation = R"(
    location / {
      return 200 "host=$http_host xff=$http_x_forwarded_for xfproto=$http_x_forwarded_proto ua=[$http_user_agent] uri=$request_uri";
    }
)";

TEST(ReverseProxy, ForwardsToNginxWithHostAndForwardedHeaders) {
  ASSERT_TRUE(Nginx::Available());
  Nginx nginx(kEchoLocation);
  ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();
  std::string serverHost = "127.0.0.1:" + std::to_string(nginx.Port());
  // Unset and true keep the client's Host, while false sends the server's own host and port.
  struct Case {
    std::optional<bool> passHostHeader;
    std::string wantHost;
  } cases[] = {{std::nullopt, "front.test"}, {true, "front.test"}, {false, serverHost}};
  for (const auto& c : cases) {
    // The server's own path is not used: the client's path and query are.
    TestServer front(Front({.server = nginx.URL() + "/ignored", .passHostHeader = c.passHostHeader}));
    // The encoded slash and space would change if the proxy decoded and rebuilt the target. The
    // forwarded headers are preset to show which one is extended and which one is kept.
    std::string res = Exchange(front.Port(),
                               "GET /a%2Fb?q=1&r=%20 HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.9\r\n"
                               "X-Forwarded-Proto: https\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
    EXPECT_EQ(Body(res), "host=" + c.wantHost + " xff=10.0.0.9, 127.0.0.1 xfproto=https ua=[] uri=/a%2Fb?q=1&r=%20");
  }
}

// Reads each request's first bytes and answers with a TCP reset.
class ResetServer {
 public:
  // Port 0 lets the system pick a free port. The coroutine is spawned before the thread starts, so
  // run() finds work and does not return at once.
  ResetServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The close is posted so that it happens on the thread that uses the acceptor. It fails the
  // pending accept, Accept returns, run() runs out of work and the join can finish.
  ~ResetServer() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      char buf[4096];
      // Waiting for request bytes puts the failure on an established connection; the "refused"
      // case covers the failing connect. What was read, or whether the read failed, makes no
      // difference.
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      (void)rec;
      (void)n;
      boost::system::error_code ignored;
      // Lingering with a zero timeout makes close() send a reset instead of an orderly shutdown.
      s.set_option(asio::socket_base::linger(true, 0), ignored);
      s.close(ignored);
    }
  }
  // Declared first because the acceptor is constructed from it, and destroyed last for the same
  // reason.
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Covers a connection reset after the request, a refused connection and a server too slow with its
// headers. The first two must give 502, the last 504.
TEST(ReverseProxy, UpstreamFailuresAnswerWithTheirStatus) {
  ResetServer resetter;
  uint16_t resetPort = resetter.Port();
  asio::io_context io;
  auto slow = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Ten seconds is far beyond the 300ms header timeout below, so the timeout decides the
    // outcome.
    co_await core::AsyncSleep(r.Ctx(), 10s);
    co_await w.Write("late");
  });
  TestServer slowServer(slow);
  uint16_t closedPort;
  {
    // Binding finds a free port and leaving the scope closes it again, so the port is known but
    // nothing listens there.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  static_::ForwardingTimeouts timeouts;
  // Defaults first, then the one override: in the other order SetDefaults could touch the
  // shortened header timeout.
  timeouts.SetDefaults();
  timeouts.ResponseHeaderTimeout = types::Duration(300ms);
  struct Case {
    std::string name;
    std::string server;
    std::string wantStatus;
    std::string wantBody;
  } cases[] = {
      {"reset", "http://127.0.0.1:" + std::to_string(resetPort), "502 Bad Gateway", "Bad Gateway"},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort), "502 Bad Gateway", "Bad Gateway"},
      {"slow", slowServer.URL(), "504 Gateway Timeout", "Gateway Timeout"},
  };
  for (const auto& c : cases) {
    // Each case gets its own front and therefore its own transport, so no connection carries over
    // from the case before.
    TestServer front(Front({.server = c.server, .transport = Transport(timeouts)}));
    std::string res = Exchange(front.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The line end is part of the prefix, so the reason phrase has to match in full.
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.wantStatus + "\r\n")) << c.name << ": " << res;
    EXPECT_EQ(Body(res), c.wantBody) << c.name;
  }
}

// The client leaves while the upstream is still working. Nobody is left to read the answer, so the
// status is taken from the spy in Front.
TEST(ReverseProxy, ClientThatGoesAwayGets499) {
  std::atomic<bool> upstreamReached{false};
  auto slow = http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Raised before the sleep, so the test knows the request is in flight while no answer exists
    // yet.
    upstreamReached = true;
    co_await core::AsyncSleep(r.Ctx(), 20s);
    co_await w.Write("late");
  });
  TestServer upstream(slow);
  // Zero stands for "nothing written yet". It is declared before the front, whose callback refers
  // to it, and so outlives it.
  std::atomic<int> status{0};
  TestServer front(Front({.server = upstream.URL(), .onStatus = [&](int code) { status = code; }}));
  {
    // The client's scope ends without reading anything, which drops the connection in the middle
    // of the request.
    RawClient c(front.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Without this wait the client could be gone before the proxy had sent anything upstream,
    // which would test another path.
    ASSERT_TRUE(Eventually([&] { return upstreamReached.load(); }));
  }
  EXPECT_TRUE(Eventually([&] { return status.load() != 0; }));
  EXPECT_EQ(status.load(), kStatusClientClosedRequest);
}

TEST(ReverseProxy, StreamsWithTheFlushInterval) {
  // The gate that holds back the second part of the answer; the upstream handler polls it every
  // 10ms.
  std::atomic<bool> go{false};
  auto streaming = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await w.Write("first|");
    // Pushes the first part out of the upstream while its handler is still running; otherwise it
    // could sit in a buffer until the end.
    co_await w.Flush();
    while (!go) co_await core::AsyncSleep(core::Context(), 10ms);
    co_await w.Write("second");
  });
  TestServer upstream(streaming);
  // A positive, a negative and a zero interval must each let the first part through before the
  // answer is complete.
  for (std::string interval : {"50ms", "-1", "0"}) {
    // Closed again before the next request, since the previous round left it open and the upstream
    // would then send both parts without a pause.
    go = false;
    TestServer front(Front({.server = upstream.URL(), .forwarding = dynamic::ResponseForwarding{interval}}));
    RawClient c(front.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first part arrives while the server still holds the rest back.
    std::string first = c.ReadUntil("first|");
    EXPECT_NE(first.find("first|"), std::string::npos) << interval << ": " << first;
    // Opened only after the first part was read, so its arrival cannot be explained by the end of
    // the answer.
    go = true;
    EXPECT_NE(c.ReadUntil("second").find("second"), std::string::npos) << interval;
  }
}

// A bad interval is reported when the proxy is built, not on its first request. No server is
// needed here because nothing is sent.
TEST(ReverseProxy, FlushIntervalThatIsNoDurationFailsTheBuild) {
  auto rt = defaultTransport();
  // An empty text is an error, unlike an absent forwarding section, and so is a space between
  // number and unit.
  for (std::string text : {"", "abc", "5 s"}) {
    auto proxy = buildProxy(std::nullopt, dynamic::ResponseForwarding{text}, rt, newBufferPool(), {});
    ASSERT_FALSE(proxy.has_value()) << text;
    EXPECT_TRUE(proxy.error().What().starts_with("error creating flush interval: ")) << proxy.error().What();
  }
  // Numbers without a unit are accepted next to durations with one, zero and negative values
  // included.
  for (std::string text : {"5", "0", "-1", "250ms"}) {
    EXPECT_TRUE(buildProxy(true, dynamic::ResponseForwarding{text}, rt, newBufferPool(), {}).has_value()) << text;
  }
}

TEST(ReverseProxy, ResponseModifierChangesOrFailsTheAnswer) {
  auto upstream = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("X-Upstream", "1");
    co_await w.Write("from upstream");
  });
  TestServer origin(upstream);
  {
    // The modifier sees the outgoing request, so its URL holds the server's host and port and not
    // the client's "x".
    TestServer front(Front({.server = origin.URL(), .modifier = [](http::Response& res, const http::Request& req) {
                              res.header.Set("X-Modified", std::string(req.url.host));
                              return core::Status{};
                            }}));
    std::string res = Exchange(front.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(res.find("X-Modified: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n"), std::string::npos) << res;
    EXPECT_EQ(Body(res), "from upstream");
  }
  {
    // An error from the modifier discards the upstream's answer: the client gets a plain 500 and
    // neither the upstream's body nor the error's text.
    TestServer front(Front({.server = origin.URL(), .modifier = [](http::Response&, const http::Request&) {
                              return core::Status(core::Failf("bad header"));
                            }}));
    std::string res = Exchange(front.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << res;
    EXPECT_EQ(Body(res), "Internal Server Error");
  }
}

// Reports the protocol a request arrived with.
http::HandlerPtr ProtoReporter() {
  // The front is always called with HTTP/1.1, so an "HTTP/2.0" in this answer can only describe
  // the leg between proxy and upstream.
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await w.Write(r.proto + " " + r.url.RequestURI());
  });
}

TEST(ReverseProxy, ReusesUpstreamConnectionsAcrossClientConnections) {
  // The upstream answers with the address the proxy's connection came from.
  auto peer = http::HandlerFunc(
      [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> { co_await w.Write(r.remote_addr); });
  TestServer upstream(peer);
  TestServer front(Front({.server = upstream.URL()}));
  // A new upstream connection would come from another source port and add a second entry to the
  // set.
  std::set<std::string> peers;
  for (int i = 0; i < 4; ++i) {
    // The client connection closes after each request, so any reuse has to come from the proxy's
    // pool. The requests run one after another, which leaves the upstream connection idle for the
    // next.
    std::string res = Exchange(front.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
    peers.insert(Body(res));
  }
  EXPECT_EQ(peers.size(), 1u);  // one kept-alive upstream connection served every request
}

TEST(ReverseProxy, ReachesH2cServersInCleartextHTTP2) {
  TestServer upstream(ProtoReporter(), http::ServerOptions{.h2c = true});
  // The scheme alone selects cleartext HTTP/2; the transport settings are the plain defaults.
  TestServer front(Front({.server = "h2c://127.0.0.1:" + std::to_string(upstream.Port())}));
  for (int i = 0; i < 3; ++i) {  // later requests reuse the multiplexed connection
    std::string res = Exchange(front.Port(), "GET /h2c?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Body(res), "HTTP/2.0 /h2c?x=1") << res;
  }
}

// Computes the handshake answer of RFC 6455: the client's key followed by the protocol's fixed
// GUID, hashed with SHA-1 and encoded in base64.
std::string AcceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 4 * 7 = 28 characters. EVP_EncodeBlock also writes a terminating
  // zero but leaves it out of the returned length; 29 bytes fit well into the 64.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

// A WebSocket server that echoes raw bytes after its handshake, and reports over which
// protocol the handshake came.
http::HandlerPtr WebSocketEcho() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Refused while the response writer is still in charge, so an ordinary 400 can be sent.
    if (!http::EqualFold(r.header.Get("Upgrade"), "websocket") || r.header.Get("Sec-WebSocket-Version") != "13") {
      co_await http::Error(w, "not a websocket handshake", 400);
      co_return;
    }
    std::string accept = AcceptKey(r.header.Get("Sec-WebSocket-Key"));
    // From here on the handler owns the raw connection and has to write the 101 answer itself.
    auto hijacked = w.Hijack();
    if (!hijacked) co_return;
    http::ConnPtr conn = std::move(*hijacked);
    // X-Proto carries the protocol of the handshake back through the proxy, where the client side
    // checks it.
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\nX-Proto: " + r.proto + "\r\n\r\n";
    co_await conn->Write(answer);
    char buf[256];
    for (;;) {
      auto got = co_await conn->ReadSome(buf);
      // Zero bytes end the echo whatever the cause, be it a closed or a failed connection.
      if (got.n == 0) break;
      // One echo goes out per read, not per message; the semicolon gives the reader a mark to wait
      // for.
      std::string echo = "echo:" + std::string(buf, got.n) + ";";
      co_await conn->Write(echo);
    }
    conn->Close();
  });
}

void ExpectWebSocketEcho(uint16_t frontPort) {
  RawClient c(frontPort);
  // The handshake headers are sent in lower case on purpose, and the key is the sample from RFC
  // 6455, whose accept value is known.
  c.Send(
      "GET /chat HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // A lowered copy is searched because the spelling of the header name is not what is tested. The
  // expected accept value is therefore written in lower case too.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_NE(lower.find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Proto: HTTP/1.1\r\n"), std::string::npos) << head;
  // The second message waits for the first echo; sent together, both could arrive in one read and
  // return as a single echo. Two rounds also show that the tunnel stays open.
  c.Send("hello");
  EXPECT_EQ(c.ReadUntil(";"), "echo:hello;");
  c.Send("again");
  EXPECT_EQ(c.ReadUntil(";"), "echo:again;");
}

TEST(ReverseProxy, WebSocketEchoThroughTheProxy) {
  TestServer upstream(WebSocketEcho());
  TestServer front(Front({.server = upstream.URL()}));
  ExpectWebSocketEcho(front.Port());
}

TEST(ReverseProxy, TLSServersGetHTTP2ExceptForUpgradesAndOnlyConfiguredRootsAreTrusted) {
  auto ca = http::testing::MakeCert("Upstream CA", {});
  auto leaf = http::testing::MakeCert("upstream.test", {"IP:127.0.0.1"}, &ca);
  http::ServerTLSConfig cfg;
  cfg.certificates = {*http::LoadKeyPair(leaf.cert, leaf.key)};
  // The server offers both protocols, so the one in use shows what the proxy asked for.
  cfg.next_protos = {"h2", "http/1.1"};
  auto mux =
      http::HandlerFunc([proto = ProtoReporter(), ws = WebSocketEcho()](http::ResponseWriter& w, http::Request& r) {
        // One TLS server plays both parts, which lets the same front be tested with ordinary
        // requests and with upgrades.
        return r.header.Has("Upgrade") ? ws->ServeHTTP(w, r) : proto->ServeHTTP(w, r);
      });
  TestServer upstream(mux, {}, *http::ServerTLSContext::New(cfg));
  static_::ServersTransport trusted;
  // The first entry holds no certificate and adds nothing; it must not keep the second from being
  // trusted.
  trusted.RootCAs = {tls::FileOrContent("no certificate here"), tls::FileOrContent(ca.cert)};
  {
    TestServer front(Front({.server = upstream.URL("https"), .transport = trusted}));
    std::string res = Exchange(front.Port(), "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Body(res), "HTTP/2.0 /tls") << res;
    // The request before this one used HTTP/2 to the same server, yet the upgrade has to travel
    // over HTTP/1.1.
    ExpectWebSocketEcho(front.Port());
  }
  static_::ServersTransport untrusted;
  // The list is not empty, so it replaces the system's roots with an empty pool and no certificate
  // can be verified.
  untrusted.RootCAs = {tls::FileOrContent("no certificate here")};
  static_::ServersTransport insecure = untrusted;
  // Same unusable root, but with verification off the missing trust no longer matters.
  insecure.InsecureSkipVerify = true;
  struct Case {
    std::string name;
    static_::ServersTransport transport;
    std::string want;
  } cases[] = {{"no usable root", untrusted, "HTTP/1.1 502 Bad Gateway\r\n"},
               {"system roots only", Transport(), "HTTP/1.1 502 Bad Gateway\r\n"},
               {"verification off", insecure, "HTTP/1.1 200 OK\r\n"}};
  // The default transport fails for another reason than the first case: it uses the system's
  // roots, which do not include the CA made for this test.
  for (const auto& c : cases) {
    TestServer front(Front({.server = upstream.URL("https"), .transport = c.transport}));
    std::string res = Exchange(front.Port(), "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(res.starts_with(c.want)) << c.name << ": " << res;
  }
}

TEST(Director, RestoresTheClientPathAndSetsHostAgentAndWebSocketSpelling) {
  http::Request r = middlewares::testutil::NewServerRequest("GET", "/a%2Fb?x=1", "front.test");
  // The state after a server was chosen: scheme and host are wanted, while the base path and its
  // query must give way to the client's.
  r.url = *http::ParseURL("http://10.0.0.1:8080/base?server=1");
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.header.Add("Sec-Websocket-Key", "k");
  r.header.Add("sec-websocket-version", "13");
  // directRequest changes its argument in place, so each case works on its own clone.
  http::Request kept = r.Clone();
  directRequest(kept, std::nullopt);
  // Scheme and host come from the server, path and query from the client's request-URI, with "%2F"
  // still encoded.
  EXPECT_EQ(kept.url.String(), "http://10.0.0.1:8080/a%2Fb?x=1");
  EXPECT_EQ(kept.request_uri, "");
  EXPECT_EQ(kept.proto, "HTTP/1.1");
  EXPECT_EQ(kept.proto_major, 1);
  EXPECT_EQ(kept.proto_minor, 1);
  EXPECT_EQ(kept.host, "front.test");
  // The header must be present but empty; Lookup tells that apart from a header that is missing.
  ASSERT_TRUE(kept.header.Lookup("User-Agent").has_value());
  EXPECT_EQ(kept.header.Get("User-Agent"), "");
  // Compares the stored names themselves, since a lookup that ignores case would not reveal the
  // changed spelling.
  std::vector<std::string> names;
  for (const auto& f : kept.header) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));

  http::Request serverHost = r.Clone();
  serverHost.header.Set("User-Agent", "curl/8");
  // With false the Host becomes that of the server, port included, and an agent sent by the client
  // is kept.
  directRequest(serverHost, false);
  EXPECT_EQ(serverHost.host, "10.0.0.1:8080");
  EXPECT_EQ(serverHost.header.Get("User-Agent"), "curl/8");

  // Without a request-URI the URL's own path and query are used.
  http::Request noURI = r.Clone();
  noURI.request_uri.clear();
  directRequest(noURI, true);
  EXPECT_EQ(noURI.url.String(), "http://10.0.0.1:8080/base?server=1");
}

TEST(Transport, SettingsFromTheServersTransportSection) {
  static_::ForwardingTimeouts noDial;
  noDial.SetDefaults();
  // An explicit zero has to arrive as zero and must not be taken for "unset", which would give
  // 30s.
  noDial.DialTimeout = types::Duration(0);
  noDial.ResponseHeaderTimeout = types::Duration(2s);
  struct Case {
    std::string name;
    static_::ServersTransport st;
    std::chrono::nanoseconds dial, header, idle;
  } cases[] = {
      {"no timeouts section", Transport(), 30s, 0s, 90s},
      {"dial timeout zero", Transport(noDial), 0s, 2s, 90s},
  };
  // The 90s idle timeout comes from clientOptions in the first case and from SetDefaults in the
  // second. Keep-alive period and proxy do not depend on the section.
  for (const auto& c : cases) {
    auto o = clientOptions(c.st);
    ASSERT_TRUE(o.has_value()) << c.name;
    EXPECT_EQ(o->dial_timeout, c.dial) << c.name;
    EXPECT_EQ(o->response_header_timeout, c.header) << c.name;
    EXPECT_EQ(o->idle_conn_timeout, c.idle) << c.name;
    EXPECT_EQ(o->keep_alive_period, 30s) << c.name;
    EXPECT_TRUE(o->proxy != nullptr) << c.name;
  }
}

TEST(Transport, MissingSectionFallsBackOnTheDefaultTransport) {
  auto rt = createRoundtripper(std::nullopt);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().What(), "no transport configuration given");
  middlewares::testutil::LogCapture logs;
  // The failure shown above is logged here, not returned: callers get a usable transport in any
  // case.
  EXPECT_NE(setupDefaultRoundTripper(std::nullopt), nullptr);
  EXPECT_EQ(logs.Matching("Could not configure HTTP Transport, fallbacking on default transport: no transport "
                          "configuration given")
                .size(),
            1u)
      << logs.All();
}

TEST(BufferPool, HandsOutBuffersOfTheCopySize) {
  auto pool = newBufferPool();
  auto a = pool->Get();
  EXPECT_EQ(a.size(), bufferPool::kBufferSize);
  // Moving a vector keeps its storage, so this address identifies the buffer on its way through
  // the pool.
  const char* data = a.data();
  pool->Put(std::move(a));
  auto b = pool->Get();
  EXPECT_EQ(b.data(), data);         // reused, not made anew
  pool->Put(std::vector<char>(10));  // a foreign size is dropped
  // The earlier buffer is still held by b, so had the pool kept the 10-byte vector, this call
  // could hand it out.
  EXPECT_EQ(pool->Get().size(), bufferPool::kBufferSize);
}

}  // namespace
}  // namespace engine::server::service

#include "engine/pkg/server/server_entrypoint_tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/proxy.h"
#include "engine/pkg/tls/tls_manager.h"
#include "platform/core/context_asio.h"
#include "platform/core/runtime.h"
#include "platform/http/h2_frames_testing.h"
#include "platform/http/tcp_conn.h"

namespace engine::server {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using platform::core::Context;

// A blocking loopback client with a receive timeout.
class Client {
 public:
  explicit Client(unsigned short port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view data) {
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Reads one HTTP response (header and Content-Length body); empty when the connection ended.
  std::string Response() {
    while (true) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + length) {
          std::string r = buf_.substr(0, end + 4 + length);
          buf_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill()) return "";
    }
  }
  // Reads a line ending in "\n".
  std::string Line() {
    while (buf_.find('\n') == std::string::npos) {
      if (!Fill()) return "";
    }
    auto n = buf_.find('\n');
    std::string line = buf_.substr(0, n);
    buf_.erase(0, n + 1);
    return line;
  }
  // What arrives next (with what is buffered); empty when the connection ended or timed out.
  std::string Read() {
    if (buf_.empty()) Fill();
    return std::exchange(buf_, std::string());
  }
  // True when the server closed the connection (end of stream or reset) within the timeout.
  bool Closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // True when the server ended the connection within the timeout, after whatever it sent.
  bool Ends() {
    char chunk[4096];
    while (true) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// Routes the process-wide logger into memory for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  ~CapturedLog() { log::SetLogger(saved_); }
  bool Has(std::string_view text) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (bounded) until a line holds `text`.
  bool WaitFor(std::string_view text) const {
    for (int i = 0; i < 2000 && !Has(text); ++i) std::this_thread::sleep_for(10ms);
    return Has(text);
  }

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult Shell(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string Body(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

http::HandlerPtr Text(std::string text) {
  return http::HandlerFunc([text](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", std::to_string(text.size() + r.remote_addr.size() + 1));
    co_await w.Write(text + " " + r.remote_addr);
  });
}

std::shared_ptr<tcp::Router> HTTPRouter(http::HandlerPtr handler) {
  auto router = std::make_shared<tcp::Router>();
  router->HTTPHandler(std::move(handler));
  return router;
}

class TCPEntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.Start(); }
  void TearDown() override {
    if (ep_) Stop();
    runtime_.Stop();
  }

  static static_::EntryPoint Config() {
    static_::EntryPoint c;
    c.SetDefaults();
    c.Address = "127.0.0.1:0";
    return c;
  }

  void Make(const static_::EntryPoint& config) {
    std::vector<asio::any_io_executor> loops;
    for (std::size_t i = 0; i < runtime_.DataLoopCount(); ++i) loops.push_back(runtime_.DataLoop(i).get_executor());
    auto ep = NewTCPEntryPoint(Context(), config, loops);
    ASSERT_TRUE(ep) << ep.error().What();
    ep_ = std::move(*ep);
    start_ = std::async(std::launch::async, [this] { ep_->Start(Context()); });
  }
  void Stop() {
    ep_->Shutdown(Context());
    start_.wait();
    ep_.reset();
  }

  platform::core::Runtime runtime_{{.data_loops = 2}};
  std::unique_ptr<TCPEntryPoint> ep_;
  std::future<void> start_;
};

// Before the first switch, and after switching in a router without HTTP handler.
TEST_F(TCPEntryPointTest, RouterWithoutHTTPHandlerAnswersNotFound) {
  Make(Config());
  auto expectNotFound = [this] {
    Client c(ep_->Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404")) << r;
    EXPECT_EQ(Body(r), "404 page not found\n");
  };
  expectNotFound();
  ep_->SwitchRouter(HTTPRouter(Text("A")));
  ep_->SwitchRouter(std::make_shared<tcp::Router>());
  expectNotFound();
}

// An address with a protocol part listens on the address before it, on every interface.
TEST_F(TCPEntryPointTest, AddressWithProtocolListensOnEveryInterface) {
  auto config = Config();
  config.Address = ":0/tcp";
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("A")));
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    Client c(ep_->Port(), host);
    ASSERT_TRUE(c.Connected());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The kernel may pick 127.0.0.1 as the source of a connection to another loopback address.
    EXPECT_TRUE(Body(c.Response()).starts_with("A 127.0.0."));
  }
}

TEST_F(TCPEntryPointTest, SwitchRouterLeavesOpenConnectionsAlone) {
  Make(Config());
  ep_->SwitchRouter(HTTPRouter(Text("A")));
  Client keep(ep_->Port());
  keep.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Body(keep.Response()).starts_with("A "));

  ep_->SwitchRouter(HTTPRouter(Text("B")));
  Client fresh(ep_->Port());
  fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Body(fresh.Response()).starts_with("B "));
  // The kept-alive connection stayed open through the switch; HTTP handlers are looked up per
  // request, so its next request is served by the new one.
  keep.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Body(keep.Response()).starts_with("B "));
}

// A plain TCP service: answers every line with its name, for as long as the connection lasts.
std::shared_ptr<tcp::Router> EchoRouter(std::string name) {
  auto router = std::make_shared<tcp::Router>();
  router->AddCatchAllNoTLS(tcp::HandlerFunc([name](tcp::WriteCloserPtr conn) -> asio::awaitable<void> {
    std::array<char, 256> buf;
    while (true) {
      auto [ec, n] = co_await conn->ReadSome(buf);
      if (ec) break;
      co_await conn->Write(name + ":" + std::string(buf.data(), n));
    }
    conn->Close();
  }));
  return router;
}

// Accepted connections probe a silent peer every three minutes and send small writes at once:
// options the listener sets and every socket it accepts inherits.
TEST_F(TCPEntryPointTest, AcceptedConnectionsKeepAliveWithoutDelay) {
  Make(Config());
  auto router = std::make_shared<tcp::Router>();
  router->AddCatchAllNoTLS(tcp::HandlerFunc([](tcp::WriteCloserPtr conn) -> asio::awaitable<void> {
    std::string answer = "no loop socket\n";
    if (auto* socket = http::LoopSocketOf(*conn)) {
      auto get = [fd = socket->native_handle()](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        ::getsockopt(fd, level, name, &value, &len);
        return value;
      };
      answer =
          fmt::format("keepalive={} idle={} interval={} nodelay={}\n", get(SOL_SOCKET, SO_KEEPALIVE),
                      get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_NODELAY));
    }
    co_await conn->Write(answer);
    conn->Close();
  }));
  ep_->SwitchRouter(router);
  for (int i = 0; i < 4; ++i) {  // both loops' listeners
    Client c(ep_->Port());
    EXPECT_EQ(c.Line(), "keepalive=1 idle=180 interval=180 nodelay=1");
  }
}

TEST_F(TCPEntryPointTest, OpenTCPConnectionKeepsItsService) {
  Make(Config());
  ep_->SwitchRouter(EchoRouter("old"));
  Client open(ep_->Port());
  open.Send("1\n");
  EXPECT_EQ(open.Line(), "old:1");
  ep_->SwitchRouter(EchoRouter("new"));
  Client fresh(ep_->Port());
  fresh.Send("2\n");
  EXPECT_EQ(fresh.Line(), "new:2");
  open.Send("3\n");
  EXPECT_EQ(open.Line(), "old:3");
}

// A connection that stays open through a switch keeps neither the router it was routed by nor
// that router's HTTP handler tree: each generation would otherwise stay in memory for as long
// as any connection that saw it. It goes on: HTTP requests get the new handlers, a TCP service
// keeps serving it.
TEST_F(TCPEntryPointTest, OpenConnectionLetsGoOfAReplacedRouter) {
  namespace h2 = http::testing;
  // Sends a request on an open connection and returns the answer's body.
  using Exchange = std::function<std::string(Client&, int)>;
  auto h1 = [](Client& c, int) {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    return Body(c.Response());
  };
  auto h2c = [](Client& c, int request) {
    if (request == 0) c.Send(std::string(h2::kClientPreface) + h2::Frame(h2::kSettings, 0, 0, ""));
    const uint32_t stream = 1 + 2 * uint32_t(request);
    c.Send(h2::Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream,
                     h2::HeaderBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "x"}})));
    const std::string prefix = std::to_string(stream) + ":body=";
    h2::H2Reader reader;
    while (true) {
      const std::string& summary = reader.Summary();
      if (auto at = summary.find(prefix); at != std::string::npos) return summary.substr(at + prefix.size());
      std::string bytes = c.Read();
      if (bytes.empty()) return summary;
      reader.Feed(bytes);
    }
  };
  auto tcp = [](Client& c, int request) {
    c.Send(std::to_string(request) + "\n");
    return c.Line();
  };
  // Every router holds an HTTP handler tree; the TCP service's router routes all to its echo.
  auto httpRouter = [](std::string name) { return HTTPRouter(Text(name)); };
  auto echoRouter = [](std::string name) {
    auto router = EchoRouter(name);
    router->HTTPHandler(Text(name));
    return router;
  };
  struct Case {
    std::string name;
    Exchange exchange;
    std::function<std::shared_ptr<tcp::Router>(std::string)> router;
    // The answers before and after the switch from router "A" to router "B".
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 keep-alive", h1, httpRouter, "A ", "B "},
      {"HTTP/2 with prior knowledge", h2c, httpRouter, "A ", "B "},
      {"TCP service", tcp, echoRouter, "A:0", "A:1"},
  };
  Make(Config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = c.router("A");
    std::weak_ptr<tcp::Router> oldRouter = old;
    std::weak_ptr<http::Handler> oldTree = old->GetHTTPHandler();
    ep_->SwitchRouter(std::move(old));
    Client open(ep_->Port());
    EXPECT_TRUE(c.exchange(open, 0).starts_with(c.before));

    ep_->SwitchRouter(c.router("B"));
    // The last holder may be the first request, as it ends after its answer went out.
    for (int i = 0; i < 500 && !(oldRouter.expired() && oldTree.expired()); ++i) {
      ep_->WaitReleased();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(oldRouter.expired());
    EXPECT_TRUE(oldTree.expired());
    EXPECT_TRUE(c.exchange(open, 1).starts_with(c.after));
  }
}

// An idle keep-alive connection is closed at once, an in-flight request finishes (well within
// the grace time, which is far longer than the wait below), new connections are refused.
TEST_F(TCPEntryPointTest, GracefulShutdownFinishesInFlightAndRefusesNew) {
  auto config = Config();
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(120s);
  Make(config);
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  std::atomic<bool> signalled{false};
  ep_->SwitchRouter(
      HTTPRouter(http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/slow") {
          if (!signalled.exchange(true)) entered.set_value();
          asio::steady_timer t(co_await asio::this_coro::executor, 1s);
          co_await t.async_wait(asio::use_awaitable);
        }
        w.Header().Set("Content-Length", "4");
        co_await w.Write("done");
      })));
  const auto port = ep_->Port();
  Client idle(port);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(Body(idle.Response()), "done");
  Client inflight(port);
  inflight.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered_future.wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [this] { Stop(); });
  EXPECT_TRUE(idle.Closed());
  auto r = inflight.Response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "done");
  EXPECT_TRUE(inflight.Closed());
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  Client late(port);
  EXPECT_FALSE(late.Connected());
}

// During the accept grace time the entry point accepts and serves as before.
TEST_F(TCPEntryPointTest, AcceptGraceTimeKeepsServing) {
  CapturedLog log;
  auto config = Config();
  config.Transport->LifeCycle->RequestAcceptGraceTimeout = types::Duration(3s);
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("A")));
  const auto port = ep_->Port();
  auto stopped = std::async(std::launch::async, [this] { Stop(); });
  ASSERT_TRUE(log.WaitFor("Waiting 3s for incoming requests to cease"));
  {
    Client c(port);
    ASSERT_TRUE(c.Connected());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(Body(c.Response()).starts_with("A "));
  }
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(log.Has("Waiting 10s seconds before killing connections."));
  Client late(port);
  EXPECT_FALSE(late.Connected());
}

// With no grace time the grace has ended when the shutdown starts: an active request is
// closed at once (its context ends), whatever it waits for.
TEST_F(TCPEntryPointTest, ZeroGraceClosesActiveConnectionsAtOnce) {
  auto config = Config();
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(0s);
  Make(config);
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  std::atomic<bool> ended{false};
  ep_->SwitchRouter(HTTPRouter(http::HandlerFunc([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
    entered.set_value();
    co_await platform::core::AsyncWaitDone(r.Ctx());
    ended = true;
  })));
  Client active(ep_->Port());
  active.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered_future.wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [this] { Stop(); });
  EXPECT_TRUE(active.Closed());
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  // The handler resumes on its loop once its cancelled context gets there, maybe after Stop.
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

TEST_F(TCPEntryPointTest, ShutdownClosesIdleConnectionsAtGraceEnd) {
  auto config = Config();
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(1s);
  Make(config);
  ep_->SwitchRouter(EchoRouter("x"));
  // Enough connections that both loops hold some: each loop closes its own.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(ep_->Port()));
    clients.back()->Send("1\n");
    EXPECT_EQ(clients.back()->Line(), "x:1");
  }
  Stop();
  for (auto& c : clients) EXPECT_TRUE(c->Closed());
}

// A TCP service's connection is closed by the shutdown like any other, at the grace's end: the
// client and the backend both see its end.
TEST_F(TCPEntryPointTest, ShutdownClosesPassthroughConnectionsAtGraceEnd) {
  // A loopback backend that echoes one connection's bytes and notes its end.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::promise<void> backendEnded;
  std::thread backend([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    ::close(fd);
    backendEnded.set_value();
  });

  auto config = Config();
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(1s);
  Make(config);
  auto proxy = tcp::NewProxy(fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)), 100ms);
  ASSERT_TRUE(proxy);
  auto router = std::make_shared<tcp::Router>();
  router->AddCatchAllNoTLS(*proxy);
  ep_->SwitchRouter(router);
  Client c(ep_->Port());
  c.Send("1\n");
  EXPECT_EQ(c.Line(), "1");
  Stop();
  EXPECT_TRUE(c.Closed());
  auto ended = backendEnded.get_future();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  if (ended.wait_for(0s) != std::future_status::ready) ::shutdown(listener, SHUT_RDWR);
  backend.join();
  ::close(listener);
}

TEST_F(TCPEntryPointTest, ClientThatSendsNothingAndIdleFloodAreClosedByReadTimeout) {
  auto config = Config();
  config.Transport->RespondingTimeouts->ReadTimeout = types::Duration(500ms);
  Make(config);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(ep_->Port()));
  for (auto& c : idle) EXPECT_TRUE(c->Closed());
  for (int i = 0; i < 200 && ep_->TrackedConnections() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ep_->TrackedConnections(), 0u);
}

// The entry point's read deadline bounds the router's whole peek, stays on a connection that a
// catch-all TCP service takes unread, and is lifted for the HTTP server once the router has
// peeked (that server applies its own timeouts per request).
TEST_F(TCPEntryPointTest, ReadTimeoutBoundsThePeekAndTheCatchAllConnection) {
  auto config = Config();
  config.Transport->RespondingTimeouts->ReadTimeout = types::Duration(500ms);
  struct Case {
    std::string name;
    std::shared_ptr<tcp::Router> router;
    std::function<void(Client&)> run;
  };
  auto tlsAndHTTP = HTTPRouter(Text("A"));
  tlsAndHTTP->AddRoute("*", tcp::HandlerFunc([](tcp::WriteCloserPtr conn) -> asio::awaitable<void> {
                         conn->Close();
                         co_return;
                       }));
  const Case cases[] = {
      {"the first byte of a TLS record, then silence, is closed at the deadline", HTTPRouter(Text("A")),
       [](Client& c) {
         c.Send("\x16");
         EXPECT_TRUE(c.Ends());
       }},
      {"a TLS record header, then silence, with TCP routes too", tlsAndHTTP,
       [](Client& c) {
         c.Send(std::string("\x16\x03\x01\x00\x40", 5));
         EXPECT_TRUE(c.Ends());
       }},
      {"a catch-all TCP connection is cut at the deadline however much it talks", EchoRouter("x"),
       [](Client& c) {
         c.Send("1\n");
         EXPECT_EQ(c.Line(), "x:1");
         EXPECT_TRUE(c.Closed());
       }},
      {"an HTTP client is served past the deadline", HTTPRouter(Text("A")),
       [](Client& c) {
         c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_TRUE(Body(c.Response()).starts_with("A "));
         std::this_thread::sleep_for(800ms);
         c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_TRUE(Body(c.Response()).starts_with("A "));
       }},
  };
  Make(config);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ep_->SwitchRouter(tc.router);
    Client c(ep_->Port());
    ASSERT_TRUE(c.Connected());
    tc.run(c);
  }
}

TEST_F(TCPEntryPointTest, ProxyProtocolFromTrustedPeerSetsClientAddress) {
  auto config = Config();
  config.ProxyProtocol = static_::ProxyProtocol{.TrustedIPs = {"127.0.0.1"}};
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("ok")));
  Client v1(ep_->Port());
  v1.Send("PROXY TCP4 1.2.3.4 5.6.7.8 5678 80\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(v1.Response()), "ok 1.2.3.4:5678");

  std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  v2 += std::string("\x0a\x00\x00\x09\x0a\x00\x00\x01\x04\xd2\x00\x50", 12);  // 10.0.0.9:1234
  Client c2(ep_->Port());
  c2.Send(v2 + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c2.Response()), "ok 10.0.0.9:1234");
}

TEST_F(TCPEntryPointTest, ProxyProtocolFromUntrustedPeerIsStrippedAndIgnored) {
  auto config = Config();
  config.ProxyProtocol = static_::ProxyProtocol{.TrustedIPs = {"10.0.0.1"}};
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("ok")));
  Client c(ep_->Port());
  c.Send("PROXY TCP4 1.2.3.4 5.6.7.8 5678 80\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto body = Body(c.Response());
  EXPECT_TRUE(body.starts_with("ok 127.0.0.1:")) << body;
}

TEST_F(TCPEntryPointTest, MalformedProxyHeaderGetsNoAnswer) {
  auto config = Config();
  config.ProxyProtocol = static_::ProxyProtocol{.Insecure = true};
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("ok")));
  Client c(ep_->Port());
  c.Send("PROXY TCP4 1.2.3.4 nonsense 5678 80\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Response(), "");
  for (int i = 0; i < 200 && ep_->TrackedConnections() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ep_->TrackedConnections(), 0u);
}

http::HandlerPtr Proto() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::string text = "proto=" + r.proto;
    if (r.tls) text += " alpn=" + r.tls->negotiated_protocol;
    co_await w.Write(text + "\n");
  });
}

// curl as the client: TLS terminated by the router with the TLS manager's configuration (the
// generated default certificate), HTTP/2 chosen by ALPN, HTTP/1.1 over TLS, cleartext HTTP/2
// with prior knowledge; strict SNI refuses a name the store has no certificate for.
TEST_F(TCPEntryPointTest, TLSAndHTTP2WithCurl) {
  if (Shell("command -v curl").status != 0) GTEST_SKIP() << "curl is needed";
  tls::Manager manager;
  types::List<std::optional<tls::CertAndStores>> certificates;
  manager.UpdateConfigs(Context(), {}, {{"default", tls::Options{}}, {"strict", tls::Options{.SniStrict = true}}},
                        certificates);
  Make(Config());
  auto router = HTTPRouter(Proto());
  router->HTTPSHandler(Proto(), manager.Get("default", "default").config);
  ep_->SwitchRouter(router);
  const std::string port = std::to_string(ep_->Port());
  struct Case {
    std::string flags;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"--http2", "https://127.0.0.1:" + port + "/", "proto=HTTP/2.0 alpn=h2"},
      {"--http1.1", "https://127.0.0.1:" + port + "/", "proto=HTTP/1.1 alpn=http/1.1"},
      {"--http2-prior-knowledge", "http://127.0.0.1:" + port + "/", "proto=HTTP/2.0"},
      {"--http1.1", "http://127.0.0.1:" + port + "/", "proto=HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags + " " + c.url);
    auto r = Shell("curl -sSk --max-time 20 " + c.flags + " " + c.url);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, c.want + "\n");
  }

  auto strict = HTTPRouter(Proto());
  strict->HTTPSHandler(Proto(), manager.Get("default", "strict").config);
  ep_->SwitchRouter(strict);
  auto refused =
      Shell("curl -sSk --max-time 20 --resolve unknown.test:" + port + ":127.0.0.1 https://unknown.test:" + port + "/");
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output.find("proto="), std::string::npos) << refused.output;
}

// A name without entry point is logged and skipped; the others are switched.
TEST(TCPEntryPoints, SwitchUnknownNameLogsAndSwitchesTheOthers) {
  CapturedLog log;
  platform::core::Runtime runtime({.data_loops = 1});
  runtime.Start();
  static_::EntryPoint config;
  config.SetDefaults();
  config.Address = "127.0.0.1:0";
  auto ep = NewTCPEntryPoint(Context(), config, {runtime.DataLoop(0).get_executor()});
  ASSERT_TRUE(ep) << ep.error().What();
  const auto port = (*ep)->Port();
  TCPEntryPoints eps;
  eps.Add("web", std::move(*ep));
  eps.Start();
  eps.Switch({{"web", HTTPRouter(Text("web"))}, {"missing", HTTPRouter(Text("missing"))}});
  EXPECT_TRUE(log.Has("level=error msg=\"EntryPoint \\\"missing\\\" does not exist\""));
  {
    Client c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(Body(c.Response()).starts_with("web ")) << port;
  }
  eps.Stop();
  EXPECT_TRUE(log.Has("msg=\"Entry point web closed\" entryPointName=web"));
  runtime.Stop();
}

// The listeners of every loop share the port, and an address in use fails instead of sharing
// the connections with whoever listens there.
TEST_F(TCPEntryPointTest, AddressInUseFailsAndLoopsShareThePort) {
  Make(Config());
  ep_->SwitchRouter(HTTPRouter(Text("A")));
  auto config = Config();
  config.Address = "127.0.0.1:" + std::to_string(ep_->Port());
  asio::io_context io;
  auto second = NewTCPEntryPoint(Context(), config, {io.get_executor()});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().What().starts_with("error preparing server: error opening listener: "))
      << second.error().What();
  // Enough connections that both loops' listeners take some.
  for (int i = 0; i < 20; ++i) {
    Client c(ep_->Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(Body(c.Response()).starts_with("A "));
  }
}

TEST(NewTCPEntryPoint, Errors) {
  struct Case {
    std::string name;
    std::function<void(static_::EntryPoint&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no trusted proxies", [](auto& c) { c.ProxyProtocol = static_::ProxyProtocol{}; },
       "error preparing server: error creating proxy protocol listener: no trusted IPs provided"},
      {"bad forwarded trust", [](auto& c) { c.ForwardedHeaders->TrustedIPs = {"not-an-ip"}; },
       "error preparing httpServer: "},
      {"bad address", [](auto& c) { c.Address = "127.0.0.1"; }, "error preparing server: error opening listener: "},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static_::EntryPoint config;
    config.SetDefaults();
    config.Address = "127.0.0.1:0";
    c.edit(config);
    auto ep = NewTCPEntryPoint(Context(), config, {io.get_executor()});
    ASSERT_FALSE(ep);
    EXPECT_TRUE(ep.error().What().starts_with(c.error)) << ep.error().What();
  }
}

}  // namespace
}  // namespace engine::server

#include "engine/pkg/server/server_entrypoint_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/core/runtime.h"

namespace engine::server {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using platform::core::Context;

// A blocking loopback client with a receive timeout.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  // True when the server closed the connection (end of stream or reset) within the timeout.
  bool Closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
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

std::string Body(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

http::HandlerPtr Text(std::string text) {
  return http::HandlerFunc(
      [text](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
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
    for (std::size_t i = 0; i < runtime_.DataLoopCount(); ++i)
      loops.push_back(runtime_.DataLoop(i).get_executor());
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

TEST_F(TCPEntryPointTest, DISABLED_EmptyRouterAnswersNotFound) {
  Make(Config());
  Client c(ep_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 404")) << r;
  EXPECT_EQ(Body(r), "404 page not found\n");
}

TEST_F(TCPEntryPointTest, DISABLED_SwitchRouterLeavesOpenConnectionsAlone) {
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
  router->AddCatchAllNoTLS(
      tcp::HandlerFunc([name](tcp::WriteCloserPtr conn) -> asio::awaitable<void> {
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

TEST_F(TCPEntryPointTest, DISABLED_OpenTCPConnectionKeepsItsRouter) {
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

TEST_F(TCPEntryPointTest, DISABLED_GracefulShutdownFinishesInFlightAndRefusesNew) {
  Make(Config());
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  std::atomic<bool> signalled{false};
  ep_->SwitchRouter(HTTPRouter(
      http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        if (!signalled.exchange(true)) entered.set_value();
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);
        co_await t.async_wait(asio::use_awaitable);
        w.Header().Set("Content-Length", "4");
        co_await w.Write("done");
      })));
  const auto port = ep_->Port();
  Client inflight(port);
  inflight.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered_future.wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [this] { Stop(); });
  auto r = inflight.Response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_EQ(Body(r), "done");
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  Client late(port);
  EXPECT_FALSE(late.Connected());
}

TEST_F(TCPEntryPointTest, DISABLED_ShutdownClosesIdleConnectionsAtGraceEnd) {
  auto config = Config();
  config.Transport->LifeCycle->GraceTimeOut = types::Duration(1s);
  Make(config);
  ep_->SwitchRouter(EchoRouter("x"));
  Client passthrough(ep_->Port());
  passthrough.Send("1\n");
  EXPECT_EQ(passthrough.Line(), "x:1");
  Stop();
  EXPECT_TRUE(passthrough.Closed());
}

TEST_F(TCPEntryPointTest, DISABLED_ClientThatSendsNothingAndIdleFloodAreClosedByReadTimeout) {
  auto config = Config();
  config.Transport->RespondingTimeouts->ReadTimeout = types::Duration(500ms);
  Make(config);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(ep_->Port()));
  for (auto& c : idle) EXPECT_TRUE(c->Closed());
  for (int i = 0; i < 200 && ep_->TrackedConnections() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ep_->TrackedConnections(), 0u);
}

TEST_F(TCPEntryPointTest, DISABLED_ProxyProtocolFromTrustedPeerSetsClientAddress) {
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

TEST_F(TCPEntryPointTest, DISABLED_ProxyProtocolFromUntrustedPeerIsStrippedAndIgnored) {
  auto config = Config();
  config.ProxyProtocol = static_::ProxyProtocol{.TrustedIPs = {"10.0.0.1"}};
  Make(config);
  ep_->SwitchRouter(HTTPRouter(Text("ok")));
  Client c(ep_->Port());
  c.Send("PROXY TCP4 1.2.3.4 5.6.7.8 5678 80\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto body = Body(c.Response());
  EXPECT_TRUE(body.starts_with("ok 127.0.0.1:")) << body;
}

TEST_F(TCPEntryPointTest, DISABLED_MalformedProxyHeaderGetsNoAnswer) {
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
      {"bad address", [](auto& c) { c.Address = "127.0.0.1"; },
       "error preparing server: error opening listener: "},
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

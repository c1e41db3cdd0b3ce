#include "engine/pkg/tcp/router.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "engine/pkg/tcp/proxy.h"
#include "engine/pkg/tcp/wrr_load_balancer.h"
#include "platform/asio/asio.h"
#include "platform/http/certs_testing.h"
#include "platform/http/tcp_conn.h"

namespace engine::tcp {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using platform::http::ErrorCode;

// An event loop on its own thread; test bodies run on it as coroutines.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : thread_([this] { io_.run(); }) {}
  ~LoopTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename F>
  void Run(F body) {
    auto fut = asio::co_spawn(io_, body(), boost::asio::use_future);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    fut.get();
  }

  // Accepts on a loopback port and hands every connection to `handler`, over a socket bound to
  // the loop's own executor (as an entry point's are) or to the type-erased one.
  std::uint16_t Serve(HandlerPtr handler, bool loop_socket = false) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptors_.push_back(acceptor);
    asio::co_spawn(
        io_,
        [this, acceptor, handler, loop_socket]() -> asio::awaitable<void> {
          while (true) {
            ErrorCode ec;
            WriteCloserPtr conn;
            if (loop_socket) {
              platform::http::LoopTCPSocket s(io_.get_executor());
              co_await acceptor->async_accept(s, boost::asio::redirect_error(asio::use_awaitable, ec));
              if (!ec) conn = platform::http::NewTCPConn(std::move(s));
            } else {
              platform::http::TCPSocket s(acceptor->get_executor());
              co_await acceptor->async_accept(s, boost::asio::redirect_error(asio::use_awaitable, ec));
              if (!ec) conn = platform::http::NewTCPConn(std::move(s));
            }
            if (ec) co_return;
            asio::co_spawn(acceptor->get_executor(), handler->ServeTCP(std::move(conn)), asio::detached);
          }
        },
        asio::detached);
    return acceptor->local_endpoint().port();
  }

  asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::thread thread_;
};

asio::awaitable<WriteCloserPtr> Dial(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  platform::http::TCPSocket s(ex);
  co_await s.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return platform::http::NewTCPConn(std::move(s));
}

asio::awaitable<std::string> ReadAll(WriteCloser& c) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = co_await c.ReadSome(std::span<char>(buf));
    out.append(buf, r.n);
    if (r.ec) co_return out;
  }
}

// Reads the whole request, then answers prefix + request and closes.
HandlerPtr Echo(std::string prefix) {
  return HandlerFunc([prefix](WriteCloserPtr c) -> asio::awaitable<void> {
    std::string got = co_await ReadAll(*c);
    co_await c->Write(prefix + got);
    c->Close();
  });
}

// Sends `text` and ends its half first, then reports what it reads until the end of stream.
HandlerPtr ClosesFirst(std::string text, std::shared_ptr<std::promise<std::string>> received) {
  return HandlerFunc([text, received](WriteCloserPtr c) -> asio::awaitable<void> {
    co_await c->Write(text);
    co_await c->CloseWrite();
    received->set_value(co_await ReadAll(*c));
    c->Close();
  });
}

std::shared_ptr<const platform::http::ServerTLSContext> ServerTLS(const std::string& name) {
  auto pem = platform::http::testing::MakeCert(name, {"DNS:" + name});
  auto pair = platform::http::LoadKeyPair(pem.cert, pem.key);
  EXPECT_TRUE(pair);
  auto ctx = platform::http::ServerTLSContext::New(platform::http::ServerTLSConfig{.certificates = {*pair}});
  EXPECT_TRUE(ctx);
  return *ctx;
}

// Sends `request` over TLS with `sni`, half-closes, and returns the answer.
asio::awaitable<std::string> TLSExchange(std::uint16_t port, std::string sni, std::string request) {
  auto client_ctx =
      platform::http::ClientTLSContext::New(platform::http::ClientTLSConfig{.insecure_skip_verify = true});
  auto conn = platform::http::NewTLSClientConn(co_await Dial(port), *client_ctx, sni);
  if (auto ec = co_await conn->Handshake(); ec) co_return "handshake failed: " + conn->LastError();
  co_await conn->Write(request);
  co_await conn->CloseWrite();
  co_return co_await ReadAll(*conn);
}

asio::awaitable<std::string> PlainExchange(std::uint16_t port, std::string request) {
  auto conn = co_await Dial(port);
  if (!request.empty()) co_await conn->Write(request);
  co_await conn->CloseWrite();
  co_return co_await ReadAll(*conn);
}

TEST_F(LoopTest, RoutesByServerName) {
  // The passthrough backend terminates TLS itself: a handshake through the router proves that
  // the ClientHello reached it untouched.
  auto pass_tls = ServerTLS("pass.test");
  auto pass_echo = Echo("pass:");
  std::uint16_t pass_backend = Serve(HandlerFunc([pass_tls, pass_echo](WriteCloserPtr c) -> asio::awaitable<void> {
    co_await pass_echo->ServeTCP(platform::http::NewTLSServerConn(std::move(c), pass_tls));
  }));
  auto proxy = NewProxy("127.0.0.1:" + std::to_string(pass_backend), 5s);
  ASSERT_TRUE(proxy);

  auto router = std::make_shared<Router>();
  router->AddRoute("Pass.Test", *proxy);
  router->AddRouteTLS("term.test", Echo("term:"), ServerTLS("term.test"));
  router->AddCatchAllNoTLS(Echo("plain:"));
  auto switcher = std::make_shared<HandlerSwitcher>();
  switcher->Switch(router);
  std::uint16_t port = Serve(switcher);

  Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await TLSExchange(port, "PASS.test", "hi"), "pass:hi");
    EXPECT_EQ(co_await TLSExchange(port, "term.test", "hello"), "term:hello");
    EXPECT_EQ(co_await PlainExchange(port, "GET / HTTP/1.1\r\n\r\n"), "plain:GET / HTTP/1.1\r\n\r\n");
    // A client that connects and closes without sending is closed, nothing else.
    EXPECT_EQ(co_await PlainExchange(port, ""), "");
  });

  // Without catch-all and HTTP forwarder a connection without TLS is closed; an unknown name
  // without a "*" route and without HTTPS forwarder too.
  auto tls_only = std::make_shared<Router>();
  tls_only->AddRouteTLS("term.test", Echo("term:"), ServerTLS("term.test"));
  switcher->Switch(tls_only);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await PlainExchange(port, "plain"), "");
    EXPECT_NE(co_await TLSExchange(port, "other.test", "x"), "term:x");
    EXPECT_EQ(co_await TLSExchange(port, "term.test", "x"), "term:x");
  });

  // Only a catch-all: every connection goes to it unread, TLS or not.
  auto catch_all = std::make_shared<Router>();
  catch_all->AddCatchAllNoTLS(HandlerFunc([](WriteCloserPtr c) -> asio::awaitable<void> {
    co_await c->Write("caught");
    c->Close();
  }));
  switcher->Switch(catch_all);
  Run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await PlainExchange(port, ""), "caught"); });
}

// Takes the peeked bytes on as they are, as the HTTP server does, and answers with them, then
// with what the connection itself yields after them.
class TakesReadAhead final : public Handler {
 public:
  asio::awaitable<void> ServeTCP(WriteCloserPtr c) override { return Answer(std::move(c), "replayed:"); }
  asio::awaitable<void> ServeTCPReadAhead(WriteCloserPtr c, platform::http::ReadAhead ahead) override {
    return Answer(std::move(c), "ahead:" + std::string(ahead.Bytes()) + "|");
  }

 private:
  static asio::awaitable<void> Answer(WriteCloserPtr c, std::string prefix) {
    std::string rest = co_await ReadAll(*c);
    co_await c->Write(prefix + rest);
    c->Close();
  }
};

// The peeked bytes reach a handler that takes them on once, and the stream goes on after them;
// handlers that do not get them replayed from the connection (RoutesByServerName).
TEST_F(LoopTest, PeekedBytesGoToTheHandlerThatTakesThemOn) {
  auto router = std::make_shared<Router>();
  router->AddRouteTLS("term.test", Echo("term:"), ServerTLS("term.test"));
  router->HTTPForwarder(std::make_shared<TakesReadAhead>());
  for (bool loop_socket : {false, true}) {
    SCOPED_TRACE(loop_socket ? "a loop socket" : "a stream");
    std::uint16_t port = Serve(router, loop_socket);
    Run([&]() -> asio::awaitable<void> {
      std::string got = co_await PlainExchange(port, "GET / HTTP/1.1\r\n\r\n");
      // The peek reads what the first read brings: the whole request here, or its start.
      EXPECT_TRUE(got.starts_with("ahead:G")) << got;
      const auto bar = got.find('|');
      EXPECT_NE(bar, std::string::npos) << got;
      if (bar == std::string::npos || bar < 6) co_return;
      EXPECT_EQ(got.substr(6, bar - 6) + got.substr(bar + 1), "GET / HTTP/1.1\r\n\r\n") << got;
    });
  }
}

TEST_F(LoopTest, ProxyHalfCloseBothWays) {
  // The client half-closes: the backend sees the end of the request and still answers.
  std::uint16_t answering = Serve(Echo("answer:"));
  // The backend half-closes first: the client sees the end of stream and may still send.
  auto received = std::make_shared<std::promise<std::string>>();
  std::uint16_t closing_first = Serve(ClosesFirst("hello", received));

  // The proxy copies a loop socket's bytes itself and goes through the stream otherwise.
  for (auto [delay, loop_socket] : {std::pair{std::chrono::nanoseconds(5s), false},
                                    {std::chrono::nanoseconds(-1), false},
                                    {std::chrono::nanoseconds(5s), true},
                                    {std::chrono::nanoseconds(-1), true}}) {
    auto to_answering = NewProxy("127.0.0.1:" + std::to_string(answering), delay);
    auto to_closing = NewProxy("127.0.0.1:" + std::to_string(closing_first), delay);
    ASSERT_TRUE(to_answering && to_closing);
    std::uint16_t p1 = Serve(*to_answering, loop_socket);
    std::uint16_t p2 = Serve(*to_closing, loop_socket);
    *received = std::promise<std::string>();
    auto got = received->get_future();
    Run([&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await PlainExchange(p1, "request"), "answer:request");

      auto conn = co_await Dial(p2);
      EXPECT_EQ(co_await ReadAll(*conn), "hello");
      co_await conn->Write("late");
      co_await conn->CloseWrite();
      EXPECT_EQ(co_await ReadAll(*conn), "");
    });
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), "late");
  }
}

// Echoes each chunk as it comes, so that both directions move bytes at once; ends its half after
// the client's end.
HandlerPtr StreamingEcho() {
  return HandlerFunc([](WriteCloserPtr c) -> asio::awaitable<void> {
    char buf[7000];
    while (true) {
      auto r = co_await c->ReadSome(std::span<char>(buf));
      if (r.n > 0 && (co_await c->Write(std::string_view(buf, r.n))).ec) break;
      if (r.ec) break;
    }
    co_await c->CloseWrite();
    c->Close();
  });
}

asio::awaitable<void> WriteAndEnd(std::shared_ptr<platform::http::Conn> conn, std::string text) {
  co_await conn->Write(text);
  co_await conn->CloseWrite();
}

// Streams longer than the relay's chunk buffers, on several connections at once (which share a
// loop's buffers) and in both directions at once, arrive whole and each on its own connection.
TEST_F(LoopTest, ProxyCarriesLongStreamsBothWaysOnConcurrentConnections) {
  std::uint16_t backend = Serve(StreamingEcho());
  for (bool loop_socket : {false, true}) {
    auto proxy = NewProxy("127.0.0.1:" + std::to_string(backend), 5s);
    ASSERT_TRUE(proxy);
    std::uint16_t port = Serve(*proxy, loop_socket);
    constexpr int kConns = 4;
    std::vector<std::future<std::pair<std::string, std::string>>> results;
    for (int i = 0; i < kConns; ++i) {
      results.push_back(asio::co_spawn(
          io_,
          [port, i]() -> asio::awaitable<std::pair<std::string, std::string>> {
            std::string sent(1024 * 1024 + 17 + i, '\0');
            for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<char>(k * 131 + i);
            std::shared_ptr<platform::http::Conn> conn = co_await Dial(port);
            asio::co_spawn(co_await asio::this_coro::executor, WriteAndEnd(conn, sent), asio::detached);
            co_return std::pair{sent, co_await ReadAll(*conn)};
          },
          boost::asio::use_future));
    }
    for (auto& result : results) {
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "loop socket: " << loop_socket;
      auto [sent, got] = result.get();
      EXPECT_EQ(got.size(), sent.size()) << "loop socket: " << loop_socket;
      EXPECT_TRUE(got == sent) << "loop socket: " << loop_socket;
    }
  }
}

// Once the backend has ended its stream, the client's direction may go on for the termination
// delay only: then it is cut, and the backend reads the end of the stream although the client
// never closed.
TEST_F(LoopTest, ProxyCutsTheOtherDirectionAfterTheTerminationDelay) {
  auto received = std::make_shared<std::promise<std::string>>();
  std::uint16_t backend = Serve(ClosesFirst("bye", received));
  for (bool loop_socket : {false, true}) {
    auto proxy = NewProxy("127.0.0.1:" + std::to_string(backend), 200ms);
    ASSERT_TRUE(proxy);
    std::uint16_t port = Serve(*proxy, loop_socket);
    *received = std::promise<std::string>();
    auto got = received->get_future();
    Run([&]() -> asio::awaitable<void> {
      auto conn = co_await Dial(port);
      EXPECT_EQ(co_await ReadAll(*conn), "bye");
      co_await conn->Write("early");
      // Holds its end open while the backend's read must end.
      boost::asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 50 && got.wait_for(0s) != std::future_status::ready; ++i) {
        wait.expires_after(100ms);
        ErrorCode ignored;
        co_await wait.async_wait(boost::asio::redirect_error(asio::use_awaitable, ignored));
      }
      EXPECT_EQ(got.wait_for(0s), std::future_status::ready) << "loop socket: " << loop_socket;
    });
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "loop socket: " << loop_socket;
    EXPECT_EQ(got.get(), "early") << "loop socket: " << loop_socket;
  }
}

// Reads nothing for a while, so that the socket buffers between fill up and the relay holds
// bytes the backend has not taken yet; then reads to the end and answers with the length and a
// hash of what came.
HandlerPtr SlowSummer() {
  return HandlerFunc([](WriteCloserPtr c) -> asio::awaitable<void> {
    boost::asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    std::string got = co_await ReadAll(*c);
    co_await c->Write(std::to_string(got.size()) + ":" + std::to_string(std::hash<std::string>{}(got)));
    c->Close();
  });
}

TEST_F(LoopTest, ProxyKeepsTheBytesASlowReaderHasNotTakenYet) {
  std::uint16_t backend = Serve(SlowSummer());
  for (bool loop_socket : {false, true}) {
    auto proxy = NewProxy("127.0.0.1:" + std::to_string(backend), 5s);
    ASSERT_TRUE(proxy);
    std::uint16_t port = Serve(*proxy, loop_socket);
    std::string sent(16 * 1024 * 1024 + 5, '\0');
    for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<char>(k * 7 + k / 4093);
    Run([&]() -> asio::awaitable<void> {
      std::shared_ptr<platform::http::Conn> conn = co_await Dial(port);
      asio::co_spawn(co_await asio::this_coro::executor, WriteAndEnd(conn, sent), asio::detached);
      EXPECT_EQ(co_await ReadAll(*conn),
                std::to_string(sent.size()) + ":" + std::to_string(std::hash<std::string>{}(sent)))
          << "loop socket: " << loop_socket;
    });
  }
}

// A client that resets its connection while the backend streams to it: the relay's writes to the
// client and its reads from it fail, and it ends the backend's connection too.
TEST_F(LoopTest, ProxyEndsTheBackendWhenTheClientResets) {
  auto ended = std::make_shared<std::promise<void>>();
  std::uint16_t backend = Serve(HandlerFunc([ended](WriteCloserPtr c) -> asio::awaitable<void> {
    const std::string chunk(64 * 1024, 'x');
    while (!(co_await c->Write(chunk)).ec) {
    }
    c->Close();
    ended->set_value();
  }));
  for (bool loop_socket : {false, true}) {
    auto proxy = NewProxy("127.0.0.1:" + std::to_string(backend), 5s);
    ASSERT_TRUE(proxy);
    std::uint16_t port = Serve(*proxy, loop_socket);
    *ended = std::promise<void>();
    auto got = ended->get_future();
    Run([&]() -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      char buf[4096];
      co_await s.async_read_some(boost::asio::buffer(buf), asio::use_awaitable);
      s.set_option(boost::asio::socket_base::linger(true, 0));
      s.close();
    });
    EXPECT_EQ(got.wait_for(30s), std::future_status::ready) << "loop socket: " << loop_socket;
  }
}

TEST_F(LoopTest, ProxyToAnUnreachableBackendClosesTheClient) {
  // A port that was just free: nothing listens there.
  std::uint16_t free_port;
  {
    tcp::acceptor a(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    free_port = a.local_endpoint().port();
  }
  auto proxy = NewProxy("127.0.0.1:" + std::to_string(free_port), 100ms);
  ASSERT_TRUE(proxy);
  std::uint16_t port = Serve(*proxy);
  Run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await PlainExchange(port, "x"), ""); });
  EXPECT_FALSE(NewProxy("no-port", 0s));
}

// Between two loop sockets the proxy's call returns while the relay goes on by itself, also
// for a client whose first bytes a router peeked at and replays (they reach the backend first),
// and a loop destroyed with the relay open destroys it, which closes both of its connections.
TEST(ProxyRelayTest, OutlivesItsCallAndGoesWithItsLoop) {
  for (std::string replayed : {"", "peeked hello;"}) {
    SCOPED_TRACE("replayed: " + replayed);
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // The client and the backend: blocking sockets of this thread, reads bounded.
    asio::io_context peers;
    tcp::acceptor backend_acceptor(peers, tcp::endpoint(loopback, 0));
    auto proxy = NewProxy("127.0.0.1:" + std::to_string(backend_acceptor.local_endpoint().port()), 5s);
    ASSERT_TRUE(proxy);
    auto loop = std::make_unique<asio::io_context>(1);
    tcp::socket client(peers);
    platform::http::LoopTCPSocket accepted(loop->get_executor());
    {
      // Gone before its loop is.
      tcp::acceptor front(*loop, tcp::endpoint(loopback, 0));
      client.connect(front.local_endpoint());
      front.accept(accepted);
    }
    std::atomic<bool> returned{false};
    asio::co_spawn(*loop, (*proxy)->ServeTCP(platform::http::NewTCPConn(std::move(accepted), replayed)),
                   [&returned](std::exception_ptr) { returned = true; });
    auto work = boost::asio::make_work_guard(*loop);
    std::thread running([&] { loop->run(); });
    tcp::socket backend(peers);
    backend_acceptor.accept(backend);
    const timeval bound{10, 0};
    for (auto* s : {&client, &backend}) ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Reads until `want` bytes have come, or an error.
    auto read = [](tcp::socket& s, std::size_t want = 1) {
      std::string got;
      while (got.size() < want) {
        char buf[64];
        ErrorCode ec;
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) return "error: " + ec.message();
        got.append(buf, n);
      }
      return got;
    };

    boost::asio::write(client, boost::asio::buffer(std::string_view("ping")));
    EXPECT_EQ(read(backend, replayed.size() + 4), replayed + "ping");
    // The call's completion may come after the relay's first bytes.
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned);
    boost::asio::write(backend, boost::asio::buffer(std::string_view("pong")));
    EXPECT_EQ(read(client, 4), "pong");

    work.reset();
    loop->stop();
    running.join();
    loop.reset();
    EXPECT_EQ(read(client), "error: End of file");
    EXPECT_EQ(read(backend), "error: End of file");
  }
}

TEST(WRRLoadBalancerTest, SelectionOrder) {
  struct Case {
    std::vector<std::optional<std::int64_t>> weights;
    std::vector<int> picks;
    std::string error;
  };
  const Case cases[] = {
      {{3, 1}, {0, 0, 0, 1, 0, 0, 0, 1}, ""},
      {{1, 1, 1}, {0, 1, 2, 0, 1, 2}, ""},
      {{std::nullopt, 2}, {1, 0, 1, 1, 0, 1}, ""},
      {{0, 2}, {1, 1, 1}, ""},
      {{5}, {0, 0, 0}, ""},
      {{0, 0}, {}, "all servers have 0 weight"},
      {{}, {}, "no servers in the pool"},
  };
  for (const auto& c : cases) {
    WRRLoadBalancer lb;
    std::vector<HandlerPtr> children;
    for (const auto& w : c.weights) {
      children.push_back(Echo(""));
      lb.AddWeightServer(children.back(), w);
    }
    std::vector<int> picks;
    for (std::size_t i = 0; i < c.picks.size(); ++i) {
      auto next = lb.Next();
      ASSERT_TRUE(next);
      picks.push_back(static_cast<int>(std::find(children.begin(), children.end(), *next) - children.begin()));
    }
    EXPECT_EQ(picks, c.picks);
    if (!c.error.empty()) {
      auto next = lb.Next();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace engine::tcp

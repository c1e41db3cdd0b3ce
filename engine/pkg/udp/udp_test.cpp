#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/pkg/udp/conn.h"
#include "engine/pkg/udp/handler.h"

namespace engine::udp {
namespace {

using namespace std::chrono_literals;
using udp_socket = asio::ip::udp::socket;

const asio::ip::udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Runs one io_context on a thread of its own for the test's life.
class Loop {
 public:
  Loop()
      : guard_(io_.get_executor()), thread_([this] {
          io_.run();
          finished_.set_value();
        }) {}
  // Lets the loop finish its work (every test closes what it opened), stopping it only when
  // something is left after a generous wait.
  ~Loop() {
    guard_.reset();
    if (finished_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Runs `fn` on the loop and waits for its result.
  template <typename F>
  auto Run(F fn) {
    using R = decltype(fn());
    std::promise<R> p;
    asio::post(io_, [&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return p.get_future().get();
  }
  template <typename R>
  R Await(std::function<asio::awaitable<R>()> coro) {
    std::promise<R> p;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { p.set_value(co_await coro()); }, asio::detached);
    return p.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  std::thread thread_;
};

// Receives one datagram with the socket's SO_RCVTIMEO (Asio's own blocking receive would poll
// without limit); false when nothing arrived.
bool ReceiveRaw(udp_socket& socket, std::string& data, asio::ip::udp::endpoint& from) {
  std::array<char, 65536> buf;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ssize_t n = ::recvfrom(socket.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (n < 0) return false;
  data.assign(buf.data(), static_cast<std::size_t>(n));
  from.resize(len);
  std::memcpy(from.data(), &addr, len);
  return true;
}

// A blocking client socket with a receive timeout, so a lost datagram fails the test instead
// of hanging it.
class Client {
 public:
  explicit Client(asio::ip::udp::endpoint server) : socket_(io_, kLoopback), server_(server) {
    struct timeval tv {
      10, 0
    };
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view data) { socket_.send_to(asio::buffer(data), server_); }
  // Empty when nothing arrived within 10 s.
  std::string Receive(asio::ip::udp::endpoint* from = nullptr) {
    std::string data;
    asio::ip::udp::endpoint sender;
    if (!ReceiveRaw(socket_, data, sender)) return "";
    if (from) *from = sender;
    return data;
  }
  asio::ip::udp::endpoint Local() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  udp_socket socket_;
  asio::ip::udp::endpoint server_;
};

// Reads datagrams of one flow into a list, on the loop.
struct Recorder {
  std::vector<std::string> got;
  std::size_t buffer_size = 1024;
};

TEST(UDPListener, FlowReadsDatagramsInOrderOneAtATime) {
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  Client client(listener->Addr());
  auto results = std::make_shared<std::promise<std::vector<std::string>>>();
  asio::co_spawn(
      loop.Executor(),
      [&, results]() -> asio::awaitable<void> {
        auto conn = co_await listener->Accept();
        std::vector<std::string> got;
        // Give the peer time to send all three before the first read; a write keeps the flow
        // alive meanwhile.
        co_await (*conn)->Write(std::span<const char>("k", 1));
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        std::array<char, 100> small;
        for (int i = 0; i < 4; ++i) {
          auto [ec, n] = co_await (*conn)->Read(small);
          got.emplace_back(small.data(), n);
        }
        (*conn)->Close();
        results->set_value(got);
      },
      asio::detached);
  client.Send("one");
  EXPECT_EQ(client.Receive(), "k");
  client.Send(std::string(300, 'x'));
  client.Send("three");
  client.Send("four");
  auto got = results->get_future().get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], std::string(100, 'x'));  // the rest of the 300 bytes is dropped
  EXPECT_EQ(got[2], "three");
  EXPECT_EQ(got[3], "four");
  loop.Await<core::Status>([&] { return listener->Close(); });
}

TEST(UDPListener, CloseRightAfterListenFailsAccept) {
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  ASSERT_TRUE(loop.Await<core::Status>([&] { return listener->Close(); }));
  auto r = loop.Await<core::Result<ConnPtr>>([&] { return listener->Accept(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "udp: listener closed");
  // A second close does nothing.
  EXPECT_TRUE(loop.Await<core::Status>([&] { return listener->Close(); }));
}

TEST(UDPListener, PeersWithSameIPAndDifferentPortsGetSeparateFlows) {
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  Client a(listener->Addr()), b(listener->Addr());
  // Echo every flow.
  asio::co_spawn(
      loop.Executor(),
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          // The executor is read on its own: GCC 12 destroys the temporaries of a full
          // expression holding a co_await twice (here the lambda and its captured flow).
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(
              ex,
              [c = *conn]() -> asio::awaitable<void> {
                std::array<char, 64> buf;
                auto [ec, n] = co_await c->Read(buf);
                std::string reply = std::string(buf.data(), n) + "@" + std::to_string(c->RemoteAddr().port());
                co_await c->Write(reply);
              },
              asio::detached);
        }
      },
      asio::detached);
  a.Send("a");
  b.Send("b");
  EXPECT_EQ(a.Receive(), "a@" + std::to_string(a.Local().port()));
  EXPECT_EQ(b.Receive(), "b@" + std::to_string(b.Local().port()));
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 2u);
  loop.Await<core::Status>([&] { return listener->Close(); });
}

// A handler that never reads or writes loses its flow at the first idle check.
TEST(UDPListener, HandlerThatNeverReadsLosesItsFlow) {
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  Client client(listener->Addr());
  auto accepted = std::make_shared<std::promise<ConnPtr>>();
  asio::co_spawn(
      loop.Executor(), [&, accepted]() -> asio::awaitable<void> { accepted->set_value(*co_await listener->Accept()); },
      asio::detached);
  client.Send("x");
  auto conn = accepted->get_future().get();
  for (int i = 0; i < 100 && !loop.Run([&] { return conn->Done(); }); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(loop.Run([&] { return conn->Done(); }));
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 0u);
  loop.Await<core::Status>([&] { return listener->Close(); });
}

// An echo backend for the proxy tests.
class EchoBackend {
 public:
  EchoBackend() : socket_(io_, kLoopback) {
    struct timeval tv {
      0, 100000
    };
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  // Distinct source ports seen: one per backend socket the proxy opened.
  std::size_t Peers() {
    std::lock_guard l(mu_);
    return peers_.size();
  }

 private:
  void Serve() {
    while (!stop_) {
      asio::ip::udp::endpoint from;
      std::string data;
      if (!ReceiveRaw(socket_, data, from)) continue;
      boost::system::error_code ec;
      {
        std::lock_guard l(mu_);
        peers_.insert(from.port());
      }
      socket_.send_to(asio::buffer(data), from, 0, ec);
    }
  }
  asio::io_context io_;
  udp_socket socket_;
  std::mutex mu_;
  std::set<unsigned short> peers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves every flow of `listener` with `handler`, as the entry point does.
void ServeAll(asio::any_io_executor ex, ListenerPtr listener, HandlerPtr handler) {
  asio::co_spawn(
      ex,
      [listener, handler]() -> asio::awaitable<void> {
        while (true) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, handler->ServeUDP(*conn), asio::detached);
        }
      },
      asio::detached);
}

// Counts the flows it passes on.
class Counting final : public Handler {
 public:
  explicit Counting(HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> ServeUDP(ConnPtr conn) override {
    ++count;
    co_await next_->ServeUDP(std::move(conn));
  }
  std::atomic<int> count{0};

 private:
  HandlerPtr next_;
};

TEST(UDPProxy, FlowRoundTripsAndExpiresAfterSilence) {
  EchoBackend backend;
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  ServeAll(loop.Executor(), listener, std::make_shared<Proxy>(backend.Address()));
  Client client(listener->Addr());
  client.Send("ping");
  asio::ip::udp::endpoint from;
  EXPECT_EQ(client.Receive(&from), "ping");
  // The reply comes from the entry point's own address and port.
  EXPECT_EQ(from.port(), listener->Addr().port());
  client.Send("again");
  EXPECT_EQ(client.Receive(), "again");
  EXPECT_EQ(backend.Peers(), 1u);
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 1u);
  // After 3 s of silence the flow ends (checked every 300 ms).
  for (int i = 0; i < 200 && loop.Run([&] { return listener->FlowCount(); }) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 0u);
  // The next datagram opens a new flow with a new backend socket.
  client.Send("new");
  EXPECT_EQ(client.Receive(), "new");
  EXPECT_EQ(backend.Peers(), 2u);
  loop.Await<core::Status>([&] { return listener->Close(); });
}

TEST(UDPProxy, UnresolvableBackendClosesTheFlow) {
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  auto counting = std::make_shared<Counting>(std::make_shared<Proxy>("no-port"));
  ServeAll(loop.Executor(), listener, counting);
  Client client(listener->Addr());
  client.Send("x");
  for (int i = 0; i < 200 && counting->count == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(counting->count, 1);
  for (int i = 0; i < 200 && loop.Run([&] { return listener->FlowCount(); }) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 0u);
  loop.Await<core::Status>([&] { return listener->Close(); });
}

TEST(UDPSwitcher, NoHandlerClosesFlowAndSwitchAppliesToNewFlows) {
  EchoBackend backend;
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  auto switcher = std::make_shared<HandlerSwitcher>();
  auto counting = std::make_shared<Counting>(switcher);
  ServeAll(loop.Executor(), listener, counting);
  Client client(listener->Addr());
  client.Send("x");
  for (int i = 0; i < 200 && counting->count == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(counting->count, 1);
  // Without a handler the flow was closed at once.
  EXPECT_EQ(loop.Run([&] { return listener->FlowCount(); }), 0u);
  switcher->Switch(std::make_shared<Proxy>(backend.Address()));
  client.Send("y");
  EXPECT_EQ(client.Receive(), "y");
  EXPECT_EQ(counting->count, 2);
  loop.Await<core::Status>([&] { return listener->Close(); });
}

TEST(UDPListener, ShutdownWaitsForOpenFlowsThenCloses) {
  EchoBackend backend;
  Loop loop;
  auto listener = *loop.Run([&] { return Listen(loop.Executor(), kLoopback); });
  ServeAll(loop.Executor(), listener, std::make_shared<Proxy>(backend.Address()));
  Client old_peer(listener->Addr());
  old_peer.Send("a");
  EXPECT_EQ(old_peer.Receive(), "a");
  auto done = std::make_shared<std::promise<core::Status>>();
  asio::co_spawn(
      loop.Executor(),
      [listener, done]() -> asio::awaitable<void> { done->set_value(co_await listener->Shutdown(10s)); },
      asio::detached);
  auto fut = done->get_future();
  // While draining, the open flow is still served.
  old_peer.Send("b");
  EXPECT_EQ(old_peer.Receive(), "b");
  // The shutdown ends once the flow has expired, long before the 10 s.
  EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(WRRLoadBalancer, SelectionOrder) {
  struct Case {
    std::string name;
    std::vector<int> weights;
    std::vector<int> picks;  // indexes; -1 for a failure
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"3 and 1", {3, 1}, {0, 0, 0, 1, 0, 0, 0, 1}},
      {"1 1 1", {1, 1, 1}, {0, 1, 2, 0, 1, 2}},
      {"0 and 2", {0, 2}, {1, 1, 1}},
      {"0 and 0", {0, 0}, {-1}, "all servers have 0 weight"},
      {"negative counts as 0", {-1, 1}, {1, 1}},
      {"single", {5}, {0, 0, 0}},
      {"none", {}, {-1}, "no servers in the pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WRRLoadBalancer lb;
    std::vector<HandlerPtr> children;
    for (int w : c.weights) {
      children.push_back(std::make_shared<Proxy>("x:1"));
      lb.AddWeightedServer(children.back(), w);
    }
    for (int want : c.picks) {
      auto got = lb.Next();
      if (want < 0) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().What(), c.error);
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, children[want]);
      }
    }
  }
}

}  // namespace
}  // namespace engine::udp

#include "platform/http/loop_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/runtime.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/tcp_conn.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Opened as Asio's own socket would be after its first operation, and not inherited by a child.
void ExpectNonBlockingAndCloseOnExec(LoopTCPSocket& socket, const std::string& name) {
  EXPECT_TRUE(socket.non_blocking()) << name;
  EXPECT_NE(::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK, 0) << name;
  EXPECT_NE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0) << name;
}

void RunLoop(asio::io_context& io, std::chrono::milliseconds d = 150ms) {
  io.restart();
  io.run_for(d);
}

// An accept onto another loop: the socket belongs to that loop's reactor, reads and writes there,
// is non-blocking and close-on-exec, and comes with the peer's address as the client sees its own
// (IPv6 in its own form, an IPv4 client of a dual-stack listener as an IPv4-mapped address).
TEST(AsyncAcceptLoopSocket, AcceptsOntoTheGivenLoopWithThePeersAddress) {
  struct Case {
    const char* listen;
    const char* from;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::", "127.0.0.1"}};
  for (const auto& c : cases) {
    asio::io_context accepting, serving;
    tcp::endpoint bind(asio::ip::make_address(c.listen), 0);
    loop_socket::Acceptor acceptor(accepting.get_executor(), bind.protocol());
    if (bind.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false));
    ErrorCode bound;
    acceptor.bind(bind, bound);
    if (bound) {
      ADD_FAILURE() << c.listen << ": " << bound.message();
      continue;
    }
    acceptor.listen();
    std::optional<ErrorCode> accepted;
    std::optional<LoopTCPSocket> socket;
    tcp::endpoint peer;
    AsyncAcceptLoopSocket(acceptor, serving.get_executor(), {}, &peer, [&](ErrorCode ec, LoopTCPSocket s) {
      accepted = ec;
      socket.emplace(std::move(s));
    });
    asio::io_context client_io;
    tcp::endpoint from(asio::ip::make_address(c.from), 0);
    tcp::socket client(client_io, from.protocol());
    client.bind(from);
    auto to = acceptor.local_endpoint();
    if (to.address().is_unspecified()) to.address(from.address());
    client.connect(to);
    RunLoop(accepting);
    ASSERT_TRUE(accepted) << c.from;
    ASSERT_FALSE(*accepted) << c.from << ": " << accepted->message();
    EXPECT_EQ(peer.port(), client.local_endpoint().port()) << c.from;
    auto want = client.local_endpoint().address();
    if (want.is_v4() && bind.protocol() == tcp::v6()) {
      want = asio::ip::make_address_v6(asio::ip::v4_mapped, want.to_v4());
    }
    EXPECT_EQ(peer.address(), want) << c.from;
    ExpectNonBlockingAndCloseOnExec(*socket, c.from);
    EXPECT_TRUE(socket->get_executor() == serving.get_executor()) << c.from;

    asio::write(client, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    std::optional<ErrorCode> read;
    asio::async_read(*socket, asio::buffer(got), [&](ErrorCode ec, std::size_t) { read = ec; });
    RunLoop(serving);
    ASSERT_TRUE(read) << c.from << ": the read did not complete on the serving loop";
    EXPECT_FALSE(*read) << c.from;
    EXPECT_EQ(got, "ping") << c.from;
    asio::write(*socket, asio::buffer(std::string("pong")));
    std::string back(4, '\0');
    asio::read(client, asio::buffer(back));
    EXPECT_EQ(back, "pong") << c.from;
  }
}

// The runtime's data loops, each on its thread and without locks on their sockets' reactor
// entries: sockets accepted on one loop onto the other's reactor while that loop runs, each read
// there as its first bytes come (before or after the registration) and answered, one after
// another and several at once.
TEST(AsyncAcceptLoopSocket, AcceptsOntoAnotherRunningDataLoop) {
  constexpr int kConns = 64;
  core::Runtime rt({.data_loops = 2, .pin_data_loops = false});
  rt.Start();
  auto accepting = rt.DataLoop(0).get_executor();
  auto serving = rt.DataLoop(1).get_executor();
  loop_socket::Acceptor acceptor(accepting, {asio::ip::address_v4::loopback(), 0});
  const tcp::endpoint to = acceptor.local_endpoint();
  std::promise<void> accepted_all;
  auto echo = [](LoopTCPSocket socket) -> asio::awaitable<void> {
    char buf[16];
    std::string got;
    while (got.size() < 4) {
      auto [ec, n] = co_await AsyncReadSomeEmptying(socket, asio::buffer(buf), asio::as_tuple(asio::deferred));
      if (ec) co_return;
      got.append(buf, n);
    }
    co_await asio::async_write(socket, asio::buffer(got), asio::as_tuple(asio::deferred));
  };
  asio::co_spawn(
      accepting,
      [&]() -> asio::awaitable<void> {
        const LoopReactor reactor = LoopReactorOf(serving);
        for (int i = 0; i < kConns; ++i) {
          auto [ec, socket] =
              co_await AsyncAcceptLoopSocket(acceptor, serving, reactor, nullptr, asio::as_tuple(asio::deferred));
          if (ec) break;
          asio::co_spawn(serving, echo(std::move(socket)), asio::detached);
        }
        accepted_all.set_value();
      },
      asio::detached);

  // Blocking clients with a deadline on their reads: a wait that the serving loop misses fails.
  asio::io_context client_io;
  auto connect = [&] {
    auto client = std::make_unique<tcp::socket>(client_io);
    client->connect(to);
    timeval deadline{5, 0};
    ::setsockopt(client->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    return client;
  };
  auto expect_echo = [](tcp::socket& client, const std::string& sent, int i) {
    std::string back(sent.size(), '\0');
    ErrorCode ec;
    asio::read(client, asio::buffer(back), ec);
    EXPECT_FALSE(ec) << "connection " << i << ": " << ec.message();
    EXPECT_EQ(back, sent) << "connection " << i;
  };
  std::vector<std::unique_ptr<tcp::socket>> together;
  for (int i = 0; i < kConns; ++i) {
    const std::string sent = fmt::format("p{:03}", i);
    if (i % 2 == 0) {
      // One at a time, the bytes right behind the connect.
      auto client = connect();
      asio::write(*client, asio::buffer(sent));
      expect_echo(*client, sent, i);
    } else {
      together.push_back(connect());
    }
  }
  for (std::size_t j = 0; j < together.size(); ++j)
    asio::write(*together[j], asio::buffer(fmt::format("p{:03}", 2 * j + 1)));
  for (std::size_t j = 0; j < together.size(); ++j)
    expect_echo(*together[j], fmt::format("p{:03}", 2 * j + 1), int(2 * j + 1));
  EXPECT_EQ(accepted_all.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> closed;
  asio::post(accepting, [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
  rt.Stop();
}

// Reads that wait on a data loop (whose sockets' reactor entries take no lock) end as they do on
// any loop: cancelled or closed from the loop, their handlers are told operation_aborted; left
// pending when the runtime stops (a shutdown in the middle of a request), they are dropped with
// the loop, their handlers and listeners freed untold. Both kinds of read: the relay's and the
// wait that receives.
TEST(LoopSocket, PendingReadsOnADataLoopEndByCancelCloseOrTheLoopsEnd) {
  struct Told final : ReceiveListener {
    std::span<char> ReceiveSpace() override { return buf; }
    void Received(const IoResult&) override {}
    void OnReceiveDone(ErrorCode ec) override { ends->push_back(ec); }
    char buf[16];
    std::vector<ErrorCode>* ends;
  };
  enum class End { kCancel, kClose, kLoopsEnd };
  for (const End end : {End::kCancel, End::kClose, End::kLoopsEnd}) {
    SCOPED_TRACE(int(end));
    std::vector<ErrorCode> relay_ends, receive_ends;  // written on the loop, read after its end
    std::weak_ptr<Told> listener_left;
    std::unique_ptr<LoopTCPSocket> relay, receiver;
    asio::io_context client_io;
    tcp::socket relay_client(client_io), receive_client(client_io);
    {
      core::Runtime rt({.data_loops = 1, .pin_data_loops = false});
      rt.Start();
      auto loop = rt.DataLoop(0).get_executor();
      loop_socket::Acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
      // Both accepted and reading (the peers send nothing) before the end comes.
      std::promise<void> waiting;
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            for (auto* into : {&relay, &receiver}) {
              auto [ec, socket] =
                  co_await AsyncAcceptLoopSocket(acceptor, loop, {}, nullptr, asio::as_tuple(asio::deferred));
              EXPECT_FALSE(ec) << ec.message();
              *into = std::make_unique<LoopTCPSocket>(std::move(socket));
            }
            static char buf[16];
            AsyncReadSomeEmptying(*relay, asio::buffer(buf),
                                  [&](ErrorCode ec, std::size_t) { relay_ends.push_back(ec); });
            auto told = std::make_shared<Told>();
            told->ends = &receive_ends;
            listener_left = told;
            ReceiveWhenReadable(*receiver, std::move(told));
            waiting.set_value();
          },
          asio::detached);
      relay_client.connect(acceptor.local_endpoint());
      receive_client.connect(acceptor.local_endpoint());
      ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
      std::promise<void> ended;
      asio::post(loop, [&] {
        for (auto* socket : {relay.get(), receiver.get()}) {
          if (end == End::kCancel) socket->cancel();
          if (end == End::kClose) socket->close();
        }
        acceptor.close();
        // The completions run on the loop after the call that ended them, before what it posts
        // after them.
        asio::post(loop, [&] { ended.set_value(); });
      });
      ended.get_future().wait();
      rt.Stop();
      // The sockets go before their loop, with whatever they still have pending.
      relay.reset();
      receiver.reset();
    }
    if (end == End::kLoopsEnd) {
      EXPECT_TRUE(relay_ends.empty());
      EXPECT_TRUE(receive_ends.empty());
    } else {
      EXPECT_EQ(relay_ends, std::vector<ErrorCode>{asio::error::operation_aborted});
      EXPECT_EQ(receive_ends, std::vector<ErrorCode>{asio::error::operation_aborted});
    }
    EXPECT_TRUE(listener_left.expired());
  }
}

// Closing the listener ends the accept that waits on it.
TEST(AsyncAcceptLoopSocket, ClosingTheListenerAbortsTheAccept) {
  asio::io_context io;
  loop_socket::Acceptor acceptor(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  std::optional<ErrorCode> accepted;
  AsyncAcceptLoopSocket(acceptor, io.get_executor(), LoopReactorOf(io.get_executor()), nullptr,
                        [&](ErrorCode ec, LoopTCPSocket s) {
                          accepted = ec;
                          EXPECT_FALSE(s.is_open());
                        });
  RunLoop(io, 50ms);
  EXPECT_FALSE(accepted);
  acceptor.close();
  RunLoop(io);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, asio::error::operation_aborted);
}

// Reads the socket with AsyncReadSomeEmptying (the relay's read) until it fails.
struct Reader {
  std::string got;
  std::optional<ErrorCode> end;
  void Start(LoopTCPSocket& socket) {
    AsyncReadSomeEmptying(socket, asio::buffer(buf), [this, &socket](ErrorCode ec, std::size_t n) {
      got.append(buf, n);
      if (ec) {
        end = ec;
        return;
      }
      Start(socket);
    });
  }
  char buf[64];
};

// The relay's reads on both kinds of socket: what the peer sends reaches them however it comes
// (before the read starts, after, with the end of the stream right behind it), also when it came
// before the accept or right as the connect ended. A socket registered as it is opened (for the
// peer's end, and a dialled one for its first read to wait for epoll's report) would leave a read
// waiting for a readiness already told if it got that wrong.
TEST(LoopSocket, ReadsGetWhatThePeerSentHoweverItCame) {
  struct Case {
    const char* name;
    bool dialled;       // the socket under test connected (else accepted)
    bool sent_at_once;  // the peer sends "ping" and ends the stream before the socket's loop runs
    bool read_late;     // the read starts only once the loop has run for a while
  } cases[] = {
      {"accepted, sent before the accept", false, true, false},
      {"accepted, sent before the accept, read late", false, true, true},
      {"accepted, sent later", false, false, false},
      {"dialled, a banner at once", true, true, false},
      {"dialled, a banner at once, read late", true, true, true},
      {"dialled, sent later", true, false, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    loop_socket::Acceptor acceptor(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    asio::io_context peer_io;
    tcp::socket peer(peer_io);
    LoopTCPSocket socket(io.get_executor());
    if (c.dialled) {
      tcp::acceptor plain(peer_io, {asio::ip::address_v4::loopback(), 0});
      std::optional<ErrorCode> connected;
      AsyncConnectLoopSocket(socket, plain.local_endpoint(), LoopReactorOf(io.get_executor()),
                             [&](ErrorCode ec) { connected = ec; });
      plain.accept(peer);
      if (c.sent_at_once) {
        asio::write(peer, asio::buffer(std::string("ping")));
        peer.shutdown(tcp::socket::shutdown_send);
      }
      RunLoop(io, 50ms);
      ASSERT_TRUE(connected) << c.name;
      ASSERT_FALSE(*connected) << c.name << ": " << connected->message();
    } else {
      peer.connect(acceptor.local_endpoint());
      if (c.sent_at_once) {
        asio::write(peer, asio::buffer(std::string("ping")));
        peer.shutdown(tcp::socket::shutdown_send);
      }
      AsyncAcceptLoopSocket(acceptor, io.get_executor(), LoopReactorOf(io.get_executor()), nullptr,
                            [&](ErrorCode ec, LoopTCPSocket s) {
                              ASSERT_FALSE(ec) << c.name;
                              socket = std::move(s);
                            });
      RunLoop(io, 50ms);
      ASSERT_TRUE(socket.is_open()) << c.name;
    }
    ExpectNonBlockingAndCloseOnExec(socket, c.name);
    if (c.read_late) RunLoop(io, 50ms);
    Reader reader;
    reader.Start(socket);
    RunLoop(io, 50ms);
    if (!c.sent_at_once) {
      asio::write(peer, asio::buffer(std::string("ping")));
      RunLoop(io, 50ms);
      EXPECT_EQ(reader.got, "ping") << c.name;
      EXPECT_FALSE(reader.end) << c.name;
      peer.shutdown(tcp::socket::shutdown_send);
    }
    RunLoop(io);
    EXPECT_EQ(reader.got, "ping") << c.name;
    EXPECT_EQ(reader.end, ErrorCode(asio::error::eof)) << c.name;
  }
}

// A connect to a port nobody listens on fails with the kernel's answer, and leaves the socket
// closed-over for the caller to drop; a socket that is open already is refused.
TEST(AsyncConnectLoopSocket, ReportsWhatTheConnectMet) {
  asio::io_context io;
  tcp::endpoint unused;
  {
    tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    unused = closed.local_endpoint();
  }
  LoopTCPSocket socket(io.get_executor());
  std::optional<ErrorCode> connected;
  AsyncConnectLoopSocket(socket, unused, {}, [&](ErrorCode ec) { connected = ec; });
  RunLoop(io);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, asio::error::connection_refused) << connected->message();

  LoopTCPSocket open(io.get_executor());
  open.open(tcp::v4());
  connected.reset();
  AsyncConnectLoopSocket(open, unused, {}, [&](ErrorCode ec) { connected = ec; });
  RunLoop(io);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, asio::error::already_open);
}

// Closing a socket whose connect is under way ends the connect. A listener whose backlog is full
// leaves a connect waiting (its SYN unanswered), which stands in for a slow server.
TEST(AsyncConnectLoopSocket, ClosingTheSocketAbortsTheConnect) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  std::vector<tcp::socket> fillers;
  const auto to = full.local_endpoint();
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io, tcp::v4());
    fillers.back().non_blocking(true);
    // Not Asio's connect, which waits for the end even on a non-blocking socket.
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  LoopTCPSocket socket(io.get_executor());
  std::optional<ErrorCode> connected;
  AsyncConnectLoopSocket(socket, full.local_endpoint(), {}, [&](ErrorCode ec) { connected = ec; });
  RunLoop(io, 100ms);
  if (connected) GTEST_SKIP() << "the connect ended at once on this host: " << connected->message();
  socket.close();
  RunLoop(io);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, asio::error::operation_aborted);
}

// A stream over an accepted socket names its peer by the address the accept gave, without asking
// the socket (which a test can tell by closing the socket first); one without that address asks.
TEST(AcceptedTCPConn, RemoteAddrIsTheAcceptsAddress) {
  asio::io_context io;
  loop_socket::Acceptor acceptor(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::endpoint peer;
  LoopTCPSocket socket(io.get_executor());
  AsyncAcceptLoopSocket(acceptor, io.get_executor(), {}, &peer, [&](ErrorCode ec, LoopTCPSocket s) {
    ASSERT_FALSE(ec);
    socket = std::move(s);
  });
  RunLoop(io);
  ASSERT_TRUE(socket.is_open());
  const std::string want = "127.0.0.1:" + std::to_string(client.local_endpoint().port());
  LoopTCPSocket other(io.get_executor());
  other.connect(acceptor.local_endpoint());
  ConnPtr known = NewAcceptedTCPConn(std::move(socket), peer);
  ConnPtr unknown = NewAcceptedTCPConn(std::move(other), tcp::endpoint());
  EXPECT_EQ(known->RemoteAddr(), want);
  EXPECT_EQ(unknown->RemoteAddr(), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  known->Close();
  unknown->Close();
  EXPECT_EQ(known->RemoteAddr(), want);
  EXPECT_EQ(unknown->RemoteAddr(), "");
}

}  // namespace
}  // namespace platform::http

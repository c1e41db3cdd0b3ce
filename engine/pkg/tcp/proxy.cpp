#include "engine/pkg/tcp/proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>

#include "engine/pkg/ip/checker.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/pump.h"
#include "engine/pkg/tcp/relay_buffer.h"
#include "platform/core/block_allocator.h"
#include "platform/core/hostport.h"
#include "platform/http/loop_socket.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/tcp_conn.h"

namespace engine::tcp {

namespace {

using platform::http::ErrorCode;

// A timer on the connection's executor: on a loop's own, it keeps no type-erased executor (72
// bytes against 120), and the forwarding frame holds three.
template <typename Executor>
using TimerOn = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// What the two copy directions share while a connection is forwarded.
template <typename Executor>
struct Session {
  explicit Session(const Executor& ex) : timers{TimerOn<Executor>(ex), TimerOn<Executor>(ex)} {}
  // Per connection (0 client, 1 backend): its read deadline has passed.
  std::array<bool, 2> deadline{false, false};
  std::array<bool, 2> done{false, false};
  std::array<TimerOn<Executor>, 2> timers;
  std::optional<ErrorCode> first;
};

bool IsEOF(const ErrorCode& ec) { return ec == boost::asio::error::eof; }

// A coroutine's completion token for an operation of a loop socket: bound to the loop's own
// executor, so that the completion needs no trip through the type-erased one, and deferred,
// so that co_await starts it without a coroutine frame of use_awaitable's.
// The operation completes with a tuple of its results.
auto Awaited(platform::http::LoopTCPSocket& socket) {
  return boost::asio::bind_executor(socket.get_executor(), boost::asio::as_tuple(boost::asio::deferred));
}

// async_write's completion condition for one send of the whole chunk where the socket takes it:
// Asio's own conditions send at most 64 KiB at a time.
struct WholeChunk {
  std::size_t size;
  std::size_t operator()(const ErrorCode& ec, std::size_t sent) const { return ec ? 0 : size - sent; }
};

// A direction's buffer, also the read's space for a loop socket: taken once the socket has bytes.
class LateSpace final : public platform::http::ReadSpace {
 public:
  std::span<char> Take() override { return buffer.Get(); }
  void Untaken() override { buffer.Release(); }

  RelayBuffer buffer;
};

// Copies from conns[src] to conns[1 - src]; direction `src` owns timers[src].
template <typename Executor>
asio::awaitable<void> ConnCopy(std::array<WriteCloser*, 2> conns, int src, Session<Executor>& s,
                               std::chrono::nanoseconds delay) {
  int dst = 1 - src;
  // The frame stays while the connection does: what lives across its suspensions is kept few.
  LateSpace space;
  RelayBuffer& buf = space.buffer;
  ErrorCode result;
  while (true) {
    if (s.deadline[src]) {
      result = boost::asio::error::timed_out;
      break;
    }
    // Plain sockets underneath are read and written here, without a frame of the stream's; a
    // short chunk is taken for an empty socket, so the next read waits without an EAGAIN
    // recvfrom first, and without a buffer until bytes come.
    platform::http::IoResult r;
    if (auto* socket = platform::http::LoopSocketOf(*conns[src])) {
      std::tie(r.ec, r.n) = co_await platform::http::AsyncReadSomeEmptying(*socket, space, Awaited(*socket));
    } else {
      r = co_await conns[src]->ReadSome(buf.Get());
    }
    if (r.n > 0) {
      const char* data = buf.Get().data();
      if (auto* socket = platform::http::LoopSocketOf(*conns[dst])) {
        std::tie(result, std::ignore) = co_await boost::asio::async_write(*socket, boost::asio::buffer(data, r.n),
                                                                          WholeChunk{r.n}, Awaited(*socket));
      } else {
        // A buffer array of this frame: Conn::Write(std::string_view) would add a frame per chunk.
        const std::string_view chunk[1] = {std::string_view(data, r.n)};
        const platform::http::IoResult written = co_await conns[dst]->Write(std::span<const std::string_view>(chunk));
        result = written.ec;
      }
      if (result) break;
    }
    // A short chunk emptied the source: the buffer goes back while the direction waits.
    if (r.n < RelayBuffer::kSize) buf.Release();
    if (r.ec) {
      if (!IsEOF(r.ec)) result = s.deadline[src] ? ErrorCode(boost::asio::error::timed_out) : r.ec;
      break;
    }
  }
  buf.Release();
  s.done[src] = true;
  if (!s.first) s.first = result;
  // The other direction may be waiting out its own delay: nothing is left for it to wait for.
  s.timers[dst].cancel();

  // A plain socket's end of writes is the shutdown itself, without the stream's coroutine frame.
  if (auto* socket = platform::http::LoopSocketOf(*conns[dst])) {
    socket->shutdown(platform::http::LoopTCPSocket::shutdown_send, result);
  } else {
    result = co_await conns[dst]->CloseWrite();
  }
  if (result) {
    log::Debugf("Error while terminating connection: {}", result.message());
    co_return;
  }
  if (delay.count() < 0 || s.done[dst]) co_return;
  // The destination's read deadline: the other direction reads from it.
  s.timers[src].expires_after(delay);
  co_await s.timers[src].async_wait(boost::asio::as_tuple(boost::asio::deferred));
  if (!s.done[dst]) {
    s.deadline[dst] = true;
    conns[dst]->Cancel();
  }
}

// Both directions of a connection whose two ends are plain loop sockets, each run by a pump in
// the reactor, and what ConnCopy does at a direction's end. No coroutine frame is left while it
// lasts: the pumps' operations and the delay's wait own it, and the last of them to let go
// destroys it (with the connections, which it closes once both directions have finished).
class PumpedRelay final : public Pump::Listener, public std::enable_shared_from_this<PumpedRelay> {
 public:
  using Loop = boost::asio::io_context::executor_type;

  PumpedRelay(const Loop& ex, std::array<WriteCloserPtr, 2> conns,
              std::array<platform::http::LoopTCPSocket*, 2> sockets, std::chrono::nanoseconds delay)
      : conns_(std::move(conns)),
        sockets_(sockets),
        delay_(delay),
        timers_{TimerOn<Loop>(ex), TimerOn<Loop>(ex)},
        pumps_{Pump(*this), Pump(*this)} {}

  void Start() {
    pumps_[0].Start(*sockets_[0], *sockets_[1], shared_from_this());
    pumps_[1].Start(*sockets_[1], *sockets_[0], shared_from_this());
  }

  void PumpEnded(Pump& pump, ErrorCode read_error, ErrorCode write_error) override {
    const int src = &pump == &pumps_[0] ? 0 : 1;
    const int dst = 1 - src;
    ErrorCode result = write_error;
    if (!result && !IsEOF(read_error)) {
      result = deadline_[src] ? ErrorCode(boost::asio::error::timed_out) : read_error;
    }
    done_[src] = true;
    if (!first_) first_ = result;
    // The other direction may be waiting out its own delay: nothing is left for it to wait for.
    timers_[dst].cancel();
    sockets_[dst]->shutdown(platform::http::LoopTCPSocket::shutdown_send, result);
    if (result) {
      log::Debugf("Error while terminating connection: {}", result.message());
      Finish(src);
      return;
    }
    if (delay_.count() < 0 || done_[dst]) {
      Finish(src);
      return;
    }
    // The destination's read deadline: the other direction reads from it.
    timers_[src].expires_after(delay_);
    timers_[src].async_wait([self = shared_from_this(), src](const ErrorCode&) {
      const int dst = 1 - src;
      if (!self->done_[dst]) {
        self->deadline_[dst] = true;
        self->pumps_[dst].Stop();
        self->conns_[dst]->Cancel();
      }
      self->Finish(src);
    });
  }

 private:
  void Finish(int src) {
    finished_[src] = true;
    if (!finished_[0] || !finished_[1]) return;
    if (first_ && *first_) log::Errorf("Error during connection: {}", first_->message());
    conns_[1]->Close();
    conns_[0]->Close();
  }

  std::array<WriteCloserPtr, 2> conns_;  // 0 client, 1 backend
  std::array<platform::http::LoopTCPSocket*, 2> sockets_;
  std::chrono::nanoseconds delay_;
  // Per connection: its read deadline has passed.
  std::array<bool, 2> deadline_{false, false};
  std::array<bool, 2> done_{false, false};
  // Per direction: it has ended and waited out its delay.
  std::array<bool, 2> finished_{false, false};
  std::array<TimerOn<Loop>, 2> timers_;
  std::optional<ErrorCode> first_;
  std::array<Pump, 2> pumps_;
};

// Connects `socket` (bound to the connection's loop when it runs on one) to `target`. A
// coroutine of its own, so that the socket and the connect's state are no part of the frame that
// stays while the connection is forwarded; the connect itself is deferred, without a frame.
// `reactor`: the loop's, when the caller has it.
template <typename Socket>
asio::awaitable<WriteCloserPtr> Dial(Socket socket, const boost::asio::ip::tcp::endpoint& target,
                                     platform::http::LoopReactor reactor, ErrorCode& ec) {
  if constexpr (std::is_same_v<Socket, platform::http::LoopTCPSocket>) {
    // Opened non-blocking and registered with the loop once (reads, writes and the peer's end),
    // and its connect's end taken from epoll's report: no ioctl, no re-registration, no poll.
    std::tie(ec) = co_await platform::http::AsyncConnectLoopSocket(socket, target, reactor, Awaited(socket));
  } else {
    std::tie(ec) = co_await socket.async_connect(target, boost::asio::as_tuple(boost::asio::deferred));
  }
  if (ec) co_return nullptr;
  co_return platform::http::NewTCPConn(std::move(socket));
}

// A router's peeked bytes (a ClientHello) wait in front of the client's socket: they go to the
// backend first, so that the two plain sockets can be relayed inside the reactor. One
// non-blocking read takes all of them (the peek is far smaller than a chunk); true when the
// client's stream then reaches its loop socket unchanged. Whatever was read has been sent on,
// so a caller that gets false copies through the streams from where this left off.
asio::awaitable<bool> SendReplayed(WriteCloser& conn, WriteCloser& backend) {
  RelayBuffer chunk;
  const std::span<char> space = chunk.Get();
  if (space.empty()) co_return false;
  const auto [ec, n] = conn.TryReadSome(space);
  if (ec || n == 0) co_return false;
  const std::string_view data(space.data(), n);
  const auto [write_ec, written] = co_await backend.Write(std::span(&data, 1));
  co_return !write_ec && platform::http::LoopSocketOf(conn) != nullptr;
}

// Dials `target` and forwards `conn` to it, on `ex`: the connection's loop executor when it
// runs on one, so that the sockets and timers carry no type-erased executor.
template <typename Executor>
asio::awaitable<void> Forward(Executor ex, WriteCloserPtr conn, boost::asio::ip::tcp::endpoint target,
                              std::chrono::nanoseconds delay) {
  ErrorCode ec;
  // The client's socket, when it is a plain one on this loop, names the loop's reactor.
  platform::http::LoopReactor reactor;
  if constexpr (std::is_same_v<Executor, boost::asio::io_context::executor_type>) {
    if (auto* client = platform::http::LoopSocketOf(*conn)) reactor = platform::http::LoopReactorOf(*client);
  }
  WriteCloserPtr backend =
      co_await Dial(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>(ex), target, reactor, ec);
  if (ec) {
    log::Errorf("Error while connection to backend: dial tcp {}:{}: {}", target.address().to_string(), target.port(),
                ec.message());
    conn->Close();
    co_return;
  }
  if constexpr (std::is_same_v<Executor, PumpedRelay::Loop>) {
    auto* client_socket = platform::http::LoopSocketOf(*conn);
    auto* backend_socket = platform::http::LoopSocketOf(*backend);
    if (!client_socket && backend_socket && co_await SendReplayed(*conn, *backend)) {
      platform::http::CompactLayers(conn);  // the spent replay layer goes
      client_socket = platform::http::LoopSocketOf(*conn);
    }
    if (client_socket && backend_socket) {
      // This frame ends here, and the frames of the callers that awaited it.
      std::allocate_shared<PumpedRelay>(platform::core::BlockAllocator<PumpedRelay>(), ex,
                                        std::array<WriteCloserPtr, 2>{std::move(conn), std::move(backend)},
                                        std::array{client_socket, backend_socket}, delay)
          ->Start();
      co_return;
    }
  }
  Session<Executor> s(ex);
  std::array<WriteCloser*, 2> conns{conn.get(), backend.get()};
  // Backend to client in a coroutine of its own, client to backend in this one. Spawned
  // without a cancellation slot: under a parallel group's, every read and write would install
  // a cancellation handler (an allocation and some 500 instructions a request).
  struct Join {
    explicit Join(const Executor& ex) : wake(ex, TimerOn<Executor>::time_point::max()) {}
    bool done = false;
    std::exception_ptr error;
    TimerOn<Executor> wake;
  } other(ex);
  asio::co_spawn(ex, ConnCopy(conns, 1, s, delay), [&other, conns](std::exception_ptr e) {
    // As the && operator did: a direction that throws ends the other's pending operation.
    if (e) {
      for (auto* c : conns) c->Cancel();
    }
    other.error = e;
    other.done = true;
    other.wake.cancel();
  });
  std::exception_ptr error;
  try {
    co_await ConnCopy(conns, 0, s, delay);
  } catch (...) {
    error = std::current_exception();
    // The other direction refers to this frame: it ends before the frame does.
    conn->Cancel();
    backend->Cancel();
  }
  while (!other.done) co_await other.wake.async_wait(boost::asio::as_tuple(boost::asio::deferred));
  if (!error) error = other.error;
  if (error) std::rethrow_exception(error);
  if (s.first && *s.first) log::Errorf("Error during connection: {}", s.first->message());
  backend->Close();
  conn->Close();
}

}  // namespace

// The forwarding coroutine itself, without a frame of this call's around it; it keeps copies of
// the target and the delay (the caller keeps this handler for the call anyway). Between two
// plain loop sockets it returns once the relay runs on its own.
asio::awaitable<void> Proxy::ServeTCP(WriteCloserPtr conn) {
  // The peer's address costs a system call: asked only for a line that is written.
  if (log::GetLevel() >= log::Level::kDebug) log::Debugf("Handling connection from {}", conn->RemoteAddr());
  auto ex = conn->GetExecutor();
  if (const auto* loop = ex.target<boost::asio::io_context::executor_type>()) {
    return Forward(*loop, std::move(conn), target_, terminationDelay_);
  }
  return Forward(std::move(ex), std::move(conn), target_, terminationDelay_);
}

platform::core::Result<std::shared_ptr<Proxy>> NewProxy(const std::string& address,
                                                        std::chrono::nanoseconds termination_delay) {
  auto hp = platform::core::SplitHostPort(address);
  if (!hp) return platform::core::Failf("address {}: missing port in address", address);
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  ErrorCode ec;
  auto results = resolver.resolve(hp->first, hp->second, ec);
  if (ec || results.empty()) {
    return platform::core::Failf("lookup {}: {}", address, ec ? ec.message() : "no such host");
  }
  return std::make_shared<Proxy>(results.begin()->endpoint(), termination_delay);
}

}  // namespace engine::tcp

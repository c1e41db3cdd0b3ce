// UDP flows: a Listener reads every datagram of one socket and sorts them by sender into
// flows (Conn), which the entry point accepts like connections. A flow reads like a stream of
// datagrams, writes datagrams back through the listener's socket, and ends once its handler
// has neither read nor written for 3 s.
//
//   auto listener = *Listen(loop.get_executor(), endpoint);
//   while (auto conn = co_await listener->Accept()) co_spawn(ex, handler->ServeUDP(*conn),
//   detached); co_await listener->Shutdown(10s);
//
// Threading: a listener, its flows and the handlers serving them run on the listener's
// executor, which must be single-threaded (a data-plane loop). That serialisation takes the
// place of locks; nothing here may be called from another thread.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/result.h"

namespace engine::udp {

namespace core = platform::core;

using ErrorCode = boost::system::error_code;

// How long a flow may stay without a read or write by its handler.
inline constexpr std::chrono::seconds kIdleLimit{3};
// The interval of a flow's idle check.
inline constexpr std::chrono::milliseconds kIdleCheckInterval{300};
// Every datagram is read into a buffer of this size (the flow keeps it until read).
inline constexpr std::size_t kReceiveBufferSize = 8192;
// Datagrams a flow keeps unread; later ones are dropped, so a peer flooding a handler that
// does not read costs bounded memory.
inline constexpr std::size_t kMaxPendingDatagrams = 128;

class Listener;

// A wake-up signal for coroutines of one single-threaded executor.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex);
  asio::awaitable<void> Wait();
  void Notify();

 private:
  asio::steady_timer timer_;
};

// One peer's flow of datagrams.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Listener> listener, asio::ip::udp::endpoint peer);

  // Copies the next datagram into `buffer` (as much as fits; the rest of it is dropped) and
  // returns the count; at end of flow returns asio::error::eof.
  asio::awaitable<std::pair<ErrorCode, std::size_t>> Read(std::span<char> buffer);
  // Sends `data` as one datagram to the peer through the listener's socket.
  asio::awaitable<std::pair<ErrorCode, std::size_t>> Write(std::span<const char> data);
  // Ends the flow and removes it from the listener; idempotent.
  void Close();

  const asio::ip::udp::endpoint& RemoteAddr() const { return peer_; }
  asio::any_io_executor GetExecutor() const;
  bool Done() const { return done_; }

 private:
  friend class Listener;
  // Ends the flow without touching the listener's table.
  void End();
  void Deliver(std::vector<char> datagram);
  // Spawned loops take their owner as a parameter: a coroutine's body starts only when the
  // executor runs it, and by then the caller's reference may be gone.
  asio::awaitable<void> IdleLoop(std::shared_ptr<Conn> self);
  void Touch() { last_activity_ = std::chrono::steady_clock::now(); }

  std::shared_ptr<Listener> listener_;
  asio::ip::udp::endpoint peer_;
  std::deque<std::vector<char>> msgs_;
  // Unset (the epoch) until the handler first reads or writes.
  std::chrono::steady_clock::time_point last_activity_{};
  bool done_ = false;
  Signal readable_;
  asio::steady_timer idle_timer_;
};

using ConnPtr = std::shared_ptr<Conn>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::ip::udp::socket socket);

  // Waits for the next new flow; "udp: listener closed" once the listener is closed.
  asio::awaitable<core::Result<ConnPtr>> Accept();
  asio::ip::udp::endpoint Addr() const;
  // Shutdown with no grace period.
  asio::awaitable<core::Status> Close();
  // Stops creating flows, waits at most `grace` for the open ones to end, then closes the
  // socket and every remaining flow. Returns the error of closing the socket; does nothing
  // once shutdown has begun.
  asio::awaitable<core::Status> Shutdown(std::chrono::nanoseconds grace);

  std::size_t FlowCount() const { return conns_.size(); }
  asio::any_io_executor GetExecutor() { return socket_.get_executor(); }

 private:
  friend class Conn;
  friend core::Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor&, const asio::ip::udp::endpoint&);
  asio::awaitable<void> ReadLoop(std::shared_ptr<Listener> self);
  asio::awaitable<ConnPtr> GetConn(const asio::ip::udp::endpoint& peer);
  core::Status CloseAll();
  void Remove(const Conn* conn);

  asio::ip::udp::socket socket_;
  std::map<std::string, ConnPtr> conns_;
  bool accepting_ = true;
  bool closed_ = false;
  // The flow waiting for Accept (the read loop waits until it is taken).
  ConnPtr pending_;
  Signal accept_ready_;
  Signal accept_taken_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Opens the socket on `executor` and starts the listener's read loop.
core::Result<ListenerPtr> Listen(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& address);

}  // namespace engine::udp

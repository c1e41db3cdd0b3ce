/*
 * Turns one UDP socket into per-peer flows. ReadLoop receives a datagram, GetConn finds or creates
 * the sender's flow, and Deliver queues the data for the handler's Read. A new flow is handed over
 * through pending_, and the read loop stops until Accept takes it. Coroutines wait on Signals and
 * recheck their condition after waking, which works without locks because they share a
 * single-threaded executor. A flow and its listener hold each other by shared pointer until Remove
 * or CloseAll takes the flow out of the table.
 */
#include "engine/pkg/udp/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/pkg/log/log.h"

namespace engine::udp {
namespace {

// Address and port together identify a flow in the table, so two ports on one host get two flows.
// IPv6 addresses are bracketed to set the port apart, as in "[::1]:53".
std::string Key(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Signal::Signal(const asio::any_io_executor& ex) : timer_(ex) {
  // The timer never expires by itself, so a wait ends when Notify cancels it.
  timer_.expires_at(asio::steady_timer::time_point::max());
}

// The cancellation error lands in ec and is dropped, since it is the normal wake-up. A Notify with
// nobody waiting is not remembered, so callers must test their condition before waiting and again
// afterwards.
asio::awaitable<void> Signal::Wait() {
  ErrorCode ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Signal::Notify() { timer_.cancel(); }

Conn::Conn(std::shared_ptr<Listener> listener, asio::ip::udp::endpoint peer)
    : listener_(std::move(listener)),
      peer_(peer),
      readable_(listener_->GetExecutor()),
      idle_timer_(listener_->GetExecutor()) {}

asio::any_io_executor Conn::GetExecutor() const { return listener_->GetExecutor(); }

asio::awaitable<std::pair<ErrorCode, std::size_t>> Conn::Read(std::span<char> buffer) {
  // Keeps the flow alive while this coroutine is suspended, even if the listener drops it
  // meanwhile.
  auto self = shared_from_this();
  while (msgs_.empty() && !done_) co_await readable_.Wait();
  if (done_) co_return std::pair{ErrorCode(asio::error::eof), std::size_t{0}};
  std::vector<char> datagram = std::move(msgs_.front());
  msgs_.pop_front();
  // The datagram has already left the queue, so reading 300 bytes into a buffer of 100 returns 100
  // and loses the other 200.
  const std::size_t n = std::min(buffer.size(), datagram.size());
  std::memcpy(buffer.data(), datagram.data(), n);
  Touch();
  co_return std::pair{ErrorCode(), n};
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> Conn::Write(std::span<const char> data) {
  auto self = shared_from_this();
  Touch();
  ErrorCode ec;
  std::size_t n = co_await listener_->socket_.async_send_to(asio::buffer(data.data(), data.size()), peer_,
                                                            asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair{ec, n};
}

void Conn::End() {
  if (done_) return;
  // Set before the wake-up, so a suspended Read finds the flow done and returns eof.
  done_ = true;
  msgs_.clear();
  readable_.Notify();
  idle_timer_.cancel();
}

void Conn::Close() {
  End();
  listener_->Remove(this);
}

void Conn::Deliver(std::vector<char> datagram) {
  // With 128 datagrams queued the next one is dropped. As each keeps its 8192-byte buffer, a flow
  // holds about 1 MiB at most.
  if (done_ || msgs_.size() >= kMaxPendingDatagrams) return;
  msgs_.push_back(std::move(datagram));
  readable_.Notify();
}

asio::awaitable<void> Conn::IdleLoop([[maybe_unused]] std::shared_ptr<Conn> self) {
  // Once the flow has ended (by its handler or the listener) the check has nothing left to
  // end, so the loop stops with it rather than waiting for the idle limit.
  while (!done_) {
    idle_timer_.expires_after(kIdleCheckInterval);
    ErrorCode ec;
    co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (done_) break;
    // Only the handler's reads and writes count as activity; arriving datagrams do not. With
    // checks every 300 ms, a silent flow ends roughly 3 to 3.3 s after its last use.
    if (std::chrono::steady_clock::now() > last_activity_ + kIdleLimit) {
      Close();
      co_return;
    }
  }
}

Listener::Listener(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), accept_ready_(socket_.get_executor()), accept_taken_(socket_.get_executor()) {}

asio::ip::udp::endpoint Listener::Addr() const {
  ErrorCode ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<core::Result<ConnPtr>> Listener::Accept() {
  auto self = shared_from_this();
  while (!pending_ && !closed_) co_await accept_ready_.Wait();
  if (!pending_) co_return core::Failf("udp: listener closed");
  ConnPtr conn = std::move(pending_);
  pending_.reset();
  accept_taken_.Notify();
  co_return conn;
}

asio::awaitable<ConnPtr> Listener::GetConn(const asio::ip::udp::endpoint& peer) {
  const std::string key = Key(peer);
  // Known peers are still served during a shutdown's grace period; the check below turns away new
  // ones only.
  if (auto it = conns_.find(key); it != conns_.end()) co_return it->second;
  if (!accepting_) co_return nullptr;
  auto conn = std::make_shared<Conn>(shared_from_this(), peer);
  conns_.emplace(key, conn);
  // The read loop waits here until the flow is accepted, as the entry point takes flows one
  // at a time.
  pending_ = conn;
  accept_ready_.Notify();
  while (pending_ == conn && !closed_) co_await accept_taken_.Wait();
  if (closed_) co_return nullptr;
  // Started only after acceptance, so time spent waiting for Accept does not count as idle.
  asio::co_spawn(GetExecutor(), conn->IdleLoop(conn), asio::detached);
  co_return conn;
}

asio::awaitable<void> Listener::ReadLoop([[maybe_unused]] std::shared_ptr<Listener> self) {
  while (true) {
    std::vector<char> buffer(kReceiveBufferSize);
    asio::ip::udp::endpoint peer;
    ErrorCode ec;
    std::size_t n =
        co_await socket_.async_receive_from(asio::buffer(buffer), peer, asio::redirect_error(asio::use_awaitable, ec));
    // CloseAll stops this loop by closing the socket, which fails the pending receive.
    if (ec) co_return;
    buffer.resize(n);
    ConnPtr conn = co_await GetConn(peer);
    if (!conn) continue;
    conn->Deliver(std::move(buffer));
  }
}

void Listener::Remove(const Conn* conn) {
  auto it = conns_.find(Key(conn->peer_));
  // The peer may already have a newer flow under the same key, so a late Close of the old one must
  // not erase it.
  if (it != conns_.end() && it->second.get() == conn) conns_.erase(it);
}

asio::awaitable<core::Status> Listener::Close() { co_return co_await Shutdown(std::chrono::nanoseconds{0}); }

asio::awaitable<core::Status> Listener::Shutdown(std::chrono::nanoseconds grace) {
  auto self = shared_from_this();
  // A second call returns success at once, even while the first is still waiting for flows.
  if (!accepting_) co_return core::Ok();
  accepting_ = false;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer sleeper(GetExecutor());
  while (std::chrono::steady_clock::now() <= deadline) {
    if (conns_.empty()) break;
    // Polls at most every 500 ms, and a shorter grace such as 200 ms is slept in one piece.
    sleeper.expires_after(std::min<std::chrono::nanoseconds>(grace, std::chrono::milliseconds(500)));
    ErrorCode ec;
    co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return CloseAll();
}

core::Status Listener::CloseAll() {
  ErrorCode ec;
  socket_.close(ec);
  // Taking the table out first lets the listener's references to the flows go when this function
  // returns.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [key, conn] : conns) conn->End();
  closed_ = true;
  if (pending_) pending_->End();
  pending_.reset();
  // Both sides must wake to see closed_: Accept then fails and GetConn returns null to the read
  // loop.
  accept_ready_.Notify();
  accept_taken_.Notify();
  if (ec) return core::Failf("{}", ec.message());
  return core::Ok();
}

core::Result<ListenerPtr> Listen(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& address) {
  asio::ip::udp::socket socket(executor);
  ErrorCode ec;
  socket.open(address.protocol(), ec);
  if (!ec) socket.bind(address, ec);
  if (ec) return core::Failf("listen udp {}: {}", Key(address), ec.message());
  auto listener = std::make_shared<Listener>(std::move(socket));
  asio::co_spawn(executor, listener->ReadLoop(listener), asio::detached);
  return listener;
}

}  // namespace engine::udp

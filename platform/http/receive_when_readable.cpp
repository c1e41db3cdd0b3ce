// ReceiveWhenReadable: a read operation of our own kind on a loop socket's reactor entry. It
// uses Asio's reactor interfaces (an operation with its own perform and complete functions,
// started as the socket's own receives are), since Asio's receive needs its buffer from the
// start and its readiness wait always re-registers the socket with epoll.
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/core/block_allocator.h"
#include "platform/http/reactor_access_impl.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/socket_calls.h"
#include "platform/http/tcp_conn.h"

namespace platform::http {

namespace {

// Asio registers a socket for EPOLLIN, edge-triggered, without EPOLLRDHUP; a read that came back
// short can only say that the socket is empty where epoll also tells whether the peer's end has
// come (it may follow the bytes unannounced). Once per socket; false when it cannot be done.
bool RegisterPeerEnd(DescriptorState* state, asio_detail::socket_type socket) {
  if (!state) return false;
  std::uint32_t& events = state->*ExposedMember(RegisteredEvents{});
  // Asked before every read: once set, the flag stays until the socket closes, and only the
  // socket's own loop (this thread) changes the events, so the usual case needs no lock.
  if (events & EPOLLRDHUP) return true;
  asio_detail::conditionally_enabled_mutex::scoped_lock lock(state->*ExposedMember(DescriptorLock{}));
  if (events & EPOLLRDHUP) return true;
  if (events == 0) return false;
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP;
  ev.data.ptr = state;
  if (::epoll_ctl((state->*ExposedMember(DescriptorReactor{}))->*ExposedMember(EpollDescriptor{}), EPOLL_CTL_MOD,
                  socket, &ev) != 0) {
    return false;
  }
  events = ev.events;
  return true;
}

// How a receive that performed ends. A short read emptied the socket unless the peer's end has
// come too (or an error): the next read waits for readiness without trying first, as the socket
// is registered edge-triggered and new bytes, an end or an error that come later report
// themselves. Called from within the reactor, the reported events are the ones that led here;
// from the start of the read, the last ones, which name an end that came before them.
asio_detail::reactor_op::status AfterReceive(DescriptorState* state, const ErrorCode& ec, std::size_t n,
                                             std::size_t space) {
  if (ec || n == 0 || n >= space) return asio_detail::reactor_op::done;
  const std::uint32_t registered = state->*ExposedMember(RegisteredEvents{});
  if (!(registered & EPOLLRDHUP) || (LastReported(state) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    return asio_detail::reactor_op::done;
  }
  return asio_detail::reactor_op::done_and_exhausted;
}

class ReceiveOp final : public asio_detail::reactor_op {
 public:
  using Allocator = core::BlockAllocator<ReceiveOp>;

  // Ended without a receive and without an error of its own (the reactor's entry going away):
  // aborted.
  ReceiveOp(DescriptorState* state, std::shared_ptr<ReceiveListener> listener)
      : reactor_op(make_error_code(asio::error::operation_aborted), &ReceiveOp::Perform, &ReceiveOp::Complete),
        state_(state),
        listener_(std::move(listener)) {}

  static ReceiveOp* Make(DescriptorState* state, std::shared_ptr<ReceiveListener> listener) {
    Allocator alloc;
    ReceiveOp* op = std::allocator_traits<Allocator>::allocate(alloc, 1);
    std::allocator_traits<Allocator>::construct(alloc, op, state, std::move(listener));
    return op;
  }

 private:
  static void Destroy(ReceiveOp* op) {
    Allocator alloc;
    std::allocator_traits<Allocator>::destroy(alloc, op);
    std::allocator_traits<Allocator>::deallocate(alloc, op, 1);
  }

  static status Perform(asio_detail::reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    const std::span<char> space = op->listener_->ReceiveSpace();
    ErrorCode ec;
    std::size_t n = 0;
    if (!ReceiveOnce(op->state_->*ExposedMember(DescriptorFd{}), space, ec, n)) {
      op->listener_->Received(IoResult{asio::error::would_block, 0});
      return not_done;
    }
    op->ec_ = ec;
    op->listener_->Received(IoResult{ec, n});
    return AfterReceive(op->state_, ec, n, space.size());
  }

  // `owner` is null when the loop is destroyed with the operation pending: nobody is told.
  static void Complete(void* owner, asio_detail::operation* base, const ErrorCode&, std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    std::shared_ptr<ReceiveListener> listener = std::move(op->listener_);
    const ErrorCode ec = op->ec_;
    Destroy(op);
    if (owner) listener->OnReceiveDone(ec);
  }

  // Nothing more: 96 bytes, as small as Asio's own wait on a loop socket.
  DescriptorState* state_;  // the socket's, which outlives the read's time in the reactor's queue
  std::shared_ptr<ReceiveListener> listener_;
};

}  // namespace

void ReceiveWhenReadable(LoopTCPSocket& socket, std::shared_ptr<ReceiveListener> listener) {
  auto& impl = SocketAccess::Impl(socket);
  auto& socket_state = impl.get_implementation();
  RegisterPeerEnd(socket_state.reactor_data_, socket_state.socket_);
  ServiceAccess::StartRead(impl.get_service(), socket_state,
                           ReceiveOp::Make(socket_state.reactor_data_, std::move(listener)), /*is_continuation=*/false);
}

namespace read_some_emptying {

// Ended without a receive and without an error of its own (the reactor's entry going away):
// aborted, as ReceiveOp.
OpBase::OpBase(asio::mutable_buffer buffer, ReadSpace* space, func_type complete)
    : reactor_op(make_error_code(asio::error::operation_aborted), &OpBase::Perform, complete),
      buffer_(buffer),
      space_(space) {}

asio_detail::reactor_op::status OpBase::Perform(asio_detail::reactor_op* base) {
  auto* op = static_cast<OpBase*>(base);
  auto* state = static_cast<DescriptorState*>(op->state_);
  if (op->space_) {
    const std::span<char> taken = op->space_->Take();
    op->buffer_ = asio::buffer(taken.data(), taken.size());
  }
  ErrorCode ec;
  std::size_t n = 0;
  if (!ReceiveOnce(state->*ExposedMember(DescriptorFd{}),
                   std::span(static_cast<char*>(op->buffer_.data()), op->buffer_.size()), ec, n)) {
    if (op->space_) op->space_->Untaken();
    return not_done;
  }
  op->ec_ = ec;
  op->bytes_transferred_ = n;
  return AfterReceive(state, ec, n, op->buffer_.size());
}

void Start(LoopTCPSocket& socket, OpBase* op, bool is_continuation) {
  auto& impl = SocketAccess::Impl(socket);
  auto& socket_state = impl.get_implementation();
  RegisterPeerEnd(socket_state.reactor_data_, socket_state.socket_);
  op->state_ = socket_state.reactor_data_;
  ServiceAccess::StartRead(impl.get_service(), socket_state, op, is_continuation);
}

}  // namespace read_some_emptying

bool TryReadSomeEmptying(LoopTCPSocket& socket, std::span<char> buffer, IoResult& r) {
  auto& socket_state = SocketAccess::Impl(socket).get_implementation();
  DescriptorState* state = socket_state.reactor_data_;
  if (!state || buffer.empty() || !(socket_state.state_ & asio_detail::socket_ops::non_blocking)) return false;
  RegisterPeerEnd(state, socket_state.socket_);
  asio_detail::conditionally_enabled_mutex::scoped_lock lock(state->*ExposedMember(DescriptorLock{}));
  bool& speculative = (state->*ExposedMember(TrySpeculative{}))[asio_detail::reactor::read_op];
  const auto& ops = state->*ExposedMember(DescriptorOps{});
  // Where the reactor's start would not try either (reads keep their order behind a pending one).
  if (!speculative || !ops[asio_detail::reactor::read_op].empty() || !ops[asio_detail::reactor::except_op].empty()) {
    return false;
  }
  // Edge-triggered: bytes, an end or an error that come after this receive report themselves, so
  // a socket found empty (or emptied) waits for epoll, as Asio's reactor leaves it after a read
  // that it was told exhausted the socket. Unregistered, no report would come.
  const bool registered = state->*ExposedMember(RegisteredEvents{}) != 0;
  if (!ReceiveOnce(socket_state.socket_, buffer, r.ec, r.n)) {
    if (registered) speculative = false;
    return false;
  }
  if (registered && AfterReceive(state, r.ec, r.n, buffer.size()) == asio_detail::reactor_op::done_and_exhausted) {
    speculative = false;
  }
  return true;
}

namespace loop_socket_op {

void StartRead(LoopTCPSocket& socket, asio_detail::reactor_op* op, bool is_continuation) {
  auto& impl = SocketAccess::Impl(socket);
  auto& socket_state = impl.get_implementation();
  RegisterPeerEnd(socket_state.reactor_data_, socket_state.socket_);
  ServiceAccess::Start(impl.get_service(), socket_state, asio_detail::reactor::read_op, op, is_continuation);
}

void StartWrite(LoopTCPSocket& socket, asio_detail::reactor_op* op, bool is_continuation) {
  auto& impl = SocketAccess::Impl(socket);
  ServiceAccess::Start(impl.get_service(), impl.get_implementation(), asio_detail::reactor::write_op, op,
                       is_continuation);
}

bool EmptiedBy(LoopTCPSocket& socket, std::size_t n, std::size_t space) {
  DescriptorState* state = SocketAccess::Impl(socket).get_implementation().reactor_data_;
  return state && AfterReceive(state, ErrorCode(), n, space) == asio_detail::reactor_op::done_and_exhausted;
}

}  // namespace loop_socket_op

}  // namespace platform::http

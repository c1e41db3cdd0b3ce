#include "platform/http/loop_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/reactor_access_impl.h"

namespace platform::http {

namespace {

// The acceptor's implementation, which basic_socket_acceptor keeps private (not protected, as
// basic_socket does).
struct AcceptorImpl {
  using Type = asio_detail::io_object_impl<SocketService, asio::any_io_executor> loop_socket::Acceptor::*;
};
AcceptorImpl::Type ExposedMember(AcceptorImpl);
template struct Exposed<AcceptorImpl, &loop_socket::Acceptor::impl_>;
auto& ImplOf(loop_socket::Acceptor& acceptor) { return acceptor.*ExposedMember(AcceptorImpl{}); }

ErrorCode SystemError(int err) { return ErrorCode(err, asio::error::get_system_category()); }

// What register_descriptor does, with the events given: Asio's own registration has neither
// EPOLLRDHUP nor EPOLLOUT, and each would take an epoll_ctl of its own later.
ErrorCode Register(Reactor& reactor, int fd, std::uint32_t events, bool read_first, DescriptorState*& registered) {
  DescriptorState* state = (reactor.*ExposedMember(AllocateDescriptorState{}))();
  {
    asio_detail::conditionally_enabled_mutex::scoped_lock lock(state->*ExposedMember(DescriptorLock{}));
    state->*ExposedMember(DescriptorReactor{}) = &reactor;
    state->*ExposedMember(DescriptorFd{}) = fd;
    state->*ExposedMember(DescriptorShutdown{}) = false;
    for (bool& speculative : state->*ExposedMember(TrySpeculative{})) speculative = true;
    (state->*ExposedMember(TrySpeculative{}))[Reactor::read_op] = read_first;
    // A recycled entry still holds its last socket's events, which a read or a connect reads.
    LastReported(state) = 0;
    state->*ExposedMember(RegisteredEvents{}) = events;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = state;
  if (::epoll_ctl(reactor.*ExposedMember(EpollDescriptor{}), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    reactor.cleanup_descriptor_data(state);
    return SystemError(err);
  }
  registered = state;
  return {};
}

Reactor& ReactorFor(LoopTCPSocket& socket, LoopReactor known) {
  if (known.reactor) return *static_cast<Reactor*>(known.reactor);
  return ServiceAccess::ReactorOf(SocketAccess::Impl(socket).get_service());
}

ErrorCode AdoptOn(Reactor& reactor, LoopTCPSocket& socket, int fd, const asio::ip::tcp& protocol, bool connecting);

}  // namespace

LoopReactor LoopReactorOf(const LoopTCPSocket::executor_type& loop) {
  return LoopReactor{&asio::use_service<Reactor>(loop.context())};
}

LoopReactor LoopReactorOf(LoopTCPSocket& socket) {
  DescriptorState* state = SocketAccess::Impl(socket).get_implementation().reactor_data_;
  return LoopReactor{state ? state->*ExposedMember(DescriptorReactor{}) : nullptr};
}

ErrorCode AdoptLoopSocket(LoopTCPSocket& socket, int fd, const asio::ip::tcp& protocol, bool connecting) {
  return AdoptOn(ReactorFor(socket, {}), socket, fd, protocol, connecting);
}

namespace {

ErrorCode AdoptOn(Reactor& reactor, LoopTCPSocket& socket, int fd, const asio::ip::tcp& protocol, bool connecting) {
  auto& impl = SocketAccess::Impl(socket);
  auto& state = impl.get_implementation();
  if (state.socket_ != asio_detail::invalid_socket) {
    ::close(fd);
    return asio::error::already_open;
  }
  std::uint32_t events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  // A connect's end is a write readiness; Asio would add EPOLLOUT for it, and it stays.
  if (connecting) events |= EPOLLOUT;
  DescriptorState* registered = nullptr;
  // Nothing can have come before the connect: the first read waits for epoll to report bytes (it
  // does even for those that came before the registration) instead of an EAGAIN recvfrom first.
  if (ErrorCode ec = Register(reactor, fd, events, /*read_first=*/!connecting, registered)) {
    ::close(fd);
    return ec;
  }
  state.socket_ = fd;
  // Non-blocking as the flags opened it, for Asio's operations and for the synchronous reads and
  // writes alike; not a possible duplicate, so its close does not remove it from epoll first.
  state.state_ = asio_detail::socket_ops::stream_oriented | asio_detail::socket_ops::user_set_non_blocking |
                 asio_detail::socket_ops::internal_non_blocking;
  state.reactor_data_ = registered;
  state.protocol_ = protocol;
  return {};
}

}  // namespace

namespace loop_socket {

AcceptOpBase::AcceptOpBase(int listener, const asio::ip::tcp& protocol, LoopReactor onto, asio::ip::tcp::endpoint* peer,
                           func_type complete)
    : reactor_op(ErrorCode(), &AcceptOpBase::Perform, complete),
      listener_(listener),
      protocol_(protocol),
      onto_(onto),
      peer_(peer) {}

AcceptOpBase::~AcceptOpBase() {
  if (fd_ >= 0) ::close(fd_);
}

asio_detail::reactor_op::status AcceptOpBase::Perform(asio_detail::reactor_op* base) {
  auto* op = static_cast<AcceptOpBase*>(base);
  while (true) {
    socklen_t length = static_cast<socklen_t>(op->address_.capacity());
    const int fd = ::accept4(op->listener_, op->address_.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      op->fd_ = fd;
      op->address_.resize(length);
      return done;
    }
    const int err = errno;
    // A connection that went away before it was accepted: the next one may be queued behind it.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
    op->ec_ = SystemError(err);
    return done;
  }
}

ErrorCode AcceptOpBase::Adopt(LoopTCPSocket& socket) {
  if (ec_ || fd_ < 0) return ec_ ? ec_ : ErrorCode(asio::error::operation_aborted);
  const int fd = std::exchange(fd_, -1);
  if (ErrorCode ec = AdoptOn(ReactorFor(socket, onto_), socket, fd, protocol_, /*connecting=*/false)) return ec;
  if (peer_) *peer_ = address_;
  return {};
}

void StartAccept(Acceptor& acceptor, AcceptOpBase* op, bool is_continuation) {
  auto& impl = ImplOf(acceptor);
  ServiceAccess::StartRead(impl.get_service(), impl.get_implementation(), op, is_continuation);
}

int NativeHandle(Acceptor& acceptor) { return acceptor.native_handle(); }

asio::ip::tcp ProtocolOf(Acceptor& acceptor) { return ImplOf(acceptor).get_implementation().protocol_; }

// Ended without a result of its own (the socket closed or the loop destroyed first): aborted.
ConnectOpBase::ConnectOpBase(func_type complete)
    : reactor_op(make_error_code(asio::error::operation_aborted), &ConnectOpBase::Perform, complete) {}

// Only once epoll has reported the connect's end (writable, or an error): SO_ERROR alone does not
// tell a connect still in progress from one that succeeded, so Asio polls the socket first.
asio_detail::reactor_op::status ConnectOpBase::Perform(asio_detail::reactor_op* base) {
  auto* op = static_cast<ConnectOpBase*>(base);
  auto* state = static_cast<DescriptorState*>(op->state_);
  if (!(LastReported(state) & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return not_done;
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(state->*ExposedMember(DescriptorFd{}), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  op->ec_ = err ? SystemError(err) : ErrorCode();
  return done;
}

void StartConnect(LoopTCPSocket& socket, const asio::ip::tcp::endpoint& target, LoopReactor known, ConnectOpBase* op,
                  bool is_continuation) {
  auto& impl = SocketAccess::Impl(socket);
  Reactor& reactor = ReactorFor(socket, known);
  const auto fail = [&](ErrorCode ec) {
    op->ec_ = ec;
    reactor.post_immediate_completion(op, is_continuation);
  };
  if (socket.is_open()) return fail(asio::error::already_open);
  const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(SystemError(errno));
  // Connected before it is registered: the registration then reports the state the connect has
  // reached (epoll looks at the socket as it adds it), never the unconnected socket's.
  const int connected = ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
  if (connected != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return fail(SystemError(err));
  }
  if (ErrorCode ec = AdoptOn(reactor, socket, fd, target.protocol(), /*connecting=*/true)) return fail(ec);
  if (connected == 0) return fail(ErrorCode());
  // Queued without an epoll_ctl: the socket is registered for EPOLLOUT already, and the reactor's
  // try at once finds nothing reported yet.
  op->state_ = impl.get_implementation().reactor_data_;
  ServiceAccess::Start(impl.get_service(), impl.get_implementation(), asio_detail::reactor::connect_op, op,
                       is_continuation);
}

}  // namespace loop_socket

}  // namespace platform::http

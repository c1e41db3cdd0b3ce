// The parts of Asio's epoll reactor that our own socket operations use and Asio keeps to itself:
// a socket's reactor entry (its descriptor, registered events, lock, waiting operations,
// speculative-read flags and the events epoll last reported), the reactor's epoll descriptor and
// its allocation of entries, and the socket service's start of an operation. Written against
// Asio 1.81 (Boost 1.81, BOOST_ASIO_VERSION 102600): the static_asserts stop a build on another
// one, whose reactor must be checked against this file first.
//
// For the units that run such operations only (receive_when_readable.cpp, loop_socket.cpp).
#pragma once

#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <cstdint>
#include <type_traits>

#include "platform/http/tcp_conn.h"

namespace platform::http {

namespace {

static_assert(BOOST_ASIO_VERSION == 102600, "the reactor's private state below is Asio 1.81's (Boost 1.81)");

namespace asio_detail = asio::detail;
using SocketService = asio_detail::reactive_socket_service<asio::ip::tcp>;
using Reactor = asio_detail::epoll_reactor;
using DescriptorState = std::remove_pointer_t<Reactor::per_descriptor_data>;
static_assert(std::is_same_v<asio_detail::reactor, Reactor>, "loop sockets run on Asio's epoll reactor");

// A socket's (or an acceptor's) implementation and its service, which basic_socket keeps to itself.
template <typename Socket>
struct ImplAccess : Socket {
  static auto& Impl(Socket& socket) { return socket.*(&ImplAccess::impl_); }
};
using SocketAccess = ImplAccess<LoopTCPSocket>;

struct ServiceAccess : SocketService {
  // Speculative: performed at once unless the reactor knows the socket to be empty (a read) or
  // full (a write).
  static void Start(SocketService& service, SocketService::implementation_type& impl, int op_type,
                    asio_detail::reactor_op* op, bool is_continuation);
  static void StartRead(SocketService& service, SocketService::implementation_type& impl, asio_detail::reactor_op* op,
                        bool is_continuation) {
    Start(service, impl, asio_detail::reactor::read_op, op, is_continuation);
  }
  static void StartOnService(SocketService& service, SocketService::implementation_type& impl, int op_type,
                             asio_detail::reactor_op* op, bool is_continuation) {
    (service.*(&ServiceAccess::start_op))(impl, op_type, op, is_continuation,
                                          /*is_non_blocking=*/true, /*noop=*/false);
  }
  // The service's own reference to it is a member that no member pointer can name: the service
  // registry's look-up (a short list under a mutex) finds the same one.
  static Reactor& ReactorOf(SocketService& service) { return asio::use_service<Reactor>(service.context()); }
};

// The reactor's private members: an explicit instantiation may name them, and the friend it
// defines hands out the member pointer.
template <typename Tag, typename Tag::Type Member>
struct Exposed {
  friend typename Tag::Type ExposedMember(Tag) { return Member; }
};
// The descriptor, the events it is registered for, and the lock they are changed under.
struct DescriptorFd {
  using Type = int DescriptorState::*;
};
DescriptorFd::Type ExposedMember(DescriptorFd);
template struct Exposed<DescriptorFd, &DescriptorState::descriptor_>;
struct RegisteredEvents {
  using Type = std::uint32_t DescriptorState::*;
};
RegisteredEvents::Type ExposedMember(RegisteredEvents);
template struct Exposed<RegisteredEvents, &DescriptorState::registered_events_>;
struct DescriptorLock {
  using Type = asio_detail::conditionally_enabled_mutex DescriptorState::*;
};
DescriptorLock::Type ExposedMember(DescriptorLock);
template struct Exposed<DescriptorLock, &DescriptorState::mutex_>;
struct DescriptorReactor {
  using Type = Reactor* DescriptorState::*;
};
DescriptorReactor::Type ExposedMember(DescriptorReactor);
template struct Exposed<DescriptorReactor, &DescriptorState::reactor_>;
// Whether an operation of each kind is tried before the reactor has reported readiness.
struct TrySpeculative {
  using Type = bool (DescriptorState::*)[Reactor::max_ops];
};
TrySpeculative::Type ExposedMember(TrySpeculative);
template struct Exposed<TrySpeculative, &DescriptorState::try_speculative_>;
// The operations waiting on the descriptor, of each kind.
struct DescriptorOps {
  using Type = asio_detail::op_queue<asio_detail::reactor_op> (DescriptorState::*)[Reactor::max_ops];
};
DescriptorOps::Type ExposedMember(DescriptorOps);
template struct Exposed<DescriptorOps, &DescriptorState::op_queue_>;
struct DescriptorShutdown {
  using Type = bool DescriptorState::*;
};
DescriptorShutdown::Type ExposedMember(DescriptorShutdown);
template struct Exposed<DescriptorShutdown, &DescriptorState::shutdown_>;
struct EpollDescriptor {
  using Type = int Reactor::*;
};
EpollDescriptor::Type ExposedMember(EpollDescriptor);
template struct Exposed<EpollDescriptor, &Reactor::epoll_fd_>;
// A reactor entry from the reactor's pool, as register_descriptor takes one.
struct AllocateDescriptorState {
  using Type = DescriptorState* (Reactor::*)();
};
AllocateDescriptorState::Type ExposedMember(AllocateDescriptorState);
template struct Exposed<AllocateDescriptorState, &Reactor::allocate_descriptor_state>;
// The events that epoll last reported for the descriptor (kept in its operation's result).
struct ReportedEvents {
  using Type = unsigned int asio_detail::scheduler_operation::*;
};
ReportedEvents::Type ExposedMember(ReportedEvents);
template struct Exposed<ReportedEvents, &asio_detail::scheduler_operation::task_result_>;

// A socket already non-blocking goes to its reactor entry's reactor, as the service's start_op
// would send it, without the call and its checks (some 30 instructions an operation); one that is
// not yet (Asio makes it so first) or has no entry goes through the service.
inline void ServiceAccess::Start(SocketService& service, SocketService::implementation_type& impl, int op_type,
                                 asio_detail::reactor_op* op, bool is_continuation) {
  if ((impl.state_ & asio_detail::socket_ops::non_blocking) && impl.reactor_data_) {
    (impl.reactor_data_->*ExposedMember(DescriptorReactor{}))
        ->start_op(op_type, impl.socket_, impl.reactor_data_, op, is_continuation, /*allow_speculative=*/true);
    return;
  }
  StartOnService(service, impl, op_type, op, is_continuation);
}

unsigned int& LastReported(DescriptorState* state) {
  // The descriptor state is an operation of the reactor's (a private base).
  return ((asio_detail::scheduler_operation*)state)->*ExposedMember(ReportedEvents{});
}

}  // namespace

}  // namespace platform::http

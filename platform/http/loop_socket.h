// Loop sockets that our own code accepts and connects, each registered with its loop's reactor
// once, as it will stay: Asio's accept takes a blocking descriptor (O_NONBLOCK follows with an
// ioctl), registers it without EPOLLRDHUP (ReceiveWhenReadable and AsyncReadSomeEmptying add it
// with an epoll_ctl of their own) and counts it as possibly duplicated, so that its close
// removes it from epoll with one more epoll_ctl; Asio's connect adds EPOLLOUT with another, and
// polls the socket before it asks for the connect's result. Here a connection is accepted with
// accept4(SOCK_NONBLOCK | SOCK_CLOEXEC) and a socket opened with those flags, registered once
// for reads, writes where a connect needs them, and the peer's end; the close leaves the
// removal to the kernel, as for a socket Asio opened itself.
//
// Asio implementation headers: include it only where the accept loop and the dials are.
//
//   auto [ec, socket] = co_await AsyncAcceptLoopSocket(acceptor, loop, reactor, &peer, asio::as_tuple(asio::deferred));
//   auto [ec] = co_await AsyncConnectLoopSocket(socket, target, {}, asio::as_tuple(asio::deferred));
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <utility>

#include "platform/http/tcp_conn.h"

namespace platform::http {

// Makes `socket` (closed) own `fd`, a TCP socket of `protocol` opened non-blocking and
// close-on-exec, registered with the reactor of `socket`'s loop for reads and the peer's end.
// Asio then treats the socket as non-blocking already (no ioctl). An accepted socket
// (`connecting` false) is read at once, as its first bytes are usually there; a socket whose
// connect is in progress is registered for writes too (the connect's end), and its first read
// waits for epoll to report bytes. On failure `fd` is closed.
ErrorCode AdoptLoopSocket(LoopTCPSocket& socket, int fd, const asio::ip::tcp& protocol, bool connecting);

// A loop's reactor, for the registrations above: Asio's service registry finds it (a search of
// the loop's services by their type names under a mutex, some 400 instructions), so a caller
// that accepts or dials often finds it once, or takes it from a socket of that loop. Empty:
// asked of the registry. Valid while the loop's io_context is.
struct LoopReactor {
  void* reactor = nullptr;
};
LoopReactor LoopReactorOf(const LoopTCPSocket::executor_type& loop);
// The reactor of an open socket's loop, from its reactor entry; empty when it is closed.
LoopReactor LoopReactorOf(LoopTCPSocket& socket);

namespace loop_socket {

// The accept itself, in loop_socket.cpp beside the reactor state it uses.
class AcceptOpBase : public asio::detail::reactor_op {
 protected:
  AcceptOpBase(int listener, const asio::ip::tcp& protocol, LoopReactor onto, asio::ip::tcp::endpoint* peer,
               func_type complete);
  ~AcceptOpBase();
  // Hands the accepted descriptor to `socket` (on its loop's reactor), and its address to the
  // caller's endpoint; the operation's error otherwise.
  ErrorCode Adopt(LoopTCPSocket& socket);

 private:
  static status Perform(asio::detail::reactor_op* base);

  int listener_;
  int fd_ = -1;
  asio::ip::tcp protocol_;
  LoopReactor onto_;
  asio::ip::tcp::endpoint address_;
  asio::ip::tcp::endpoint* peer_;
};

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>;
void StartAccept(Acceptor& acceptor, AcceptOpBase* op, bool is_continuation);
int NativeHandle(Acceptor& acceptor);
asio::ip::tcp ProtocolOf(Acceptor& acceptor);

// The wait for a connect in progress, and its result.
class ConnectOpBase : public asio::detail::reactor_op {
 protected:
  explicit ConnectOpBase(func_type complete);

 private:
  friend void StartConnect(LoopTCPSocket& socket, const asio::ip::tcp::endpoint& target, LoopReactor reactor,
                           ConnectOpBase* op, bool is_continuation);
  static status Perform(asio::detail::reactor_op* base);

  void* state_ = nullptr;  // the socket's reactor entry, set by StartConnect
};

// Opens the socket, connects it and queues `op` for the connect's end (or completes it at once).
void StartConnect(LoopTCPSocket& socket, const asio::ip::tcp::endpoint& target, LoopReactor reactor, ConnectOpBase* op,
                  bool is_continuation);

// Holds the handler and its work as Asio's operations do, and completes it the same way.
template <typename Handler, typename IoExecutor>
class AcceptOp final : public AcceptOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(AcceptOp);

  AcceptOp(int listener, const asio::ip::tcp& protocol, const LoopTCPSocket::executor_type& loop, LoopReactor onto,
           asio::ip::tcp::endpoint* peer, Handler& handler, const IoExecutor& io_ex)
      : AcceptOpBase(listener, protocol, onto, peer, &AcceptOp::Complete),
        loop_(loop),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

 private:
  static void Complete(void* owner, asio::detail::operation* base, const ErrorCode&, std::size_t) {
    auto* o = static_cast<AcceptOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    LoopTCPSocket socket(o->loop_);
    // Not handed over when the loop is destroyed with the accept pending: the operation closes it.
    const ErrorCode ec = owner ? o->Adopt(socket) : ErrorCode();
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler moves out before the operation's memory goes back (it may own that memory).
    asio::detail::move_binder2<Handler, ErrorCode, LoopTCPSocket> handler(0, std::move(o->handler_), ec,
                                                                          std::move(socket));
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  LoopTCPSocket::executor_type loop_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

template <typename Handler, typename IoExecutor>
class ConnectOp final : public ConnectOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ConnectOp);

  ConnectOp(Handler& handler, const IoExecutor& io_ex)
      : ConnectOpBase(&ConnectOp::Complete), handler_(std::move(handler)), work_(handler_, io_ex) {}

 private:
  static void Complete(void* owner, asio::detail::operation* base, const ErrorCode&, std::size_t) {
    auto* o = static_cast<ConnectOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder1<Handler, ErrorCode> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

template <typename Handler>
void InitiateAccept(Acceptor& acceptor, const LoopTCPSocket::executor_type& loop, LoopReactor onto,
                    asio::ip::tcp::endpoint* peer, Handler handler) {
  if (asio::get_associated_cancellation_slot(handler).is_connected()) {
    // Asio's own accept serves per-operation cancellation.
    if (peer) {
      acceptor.async_accept(loop, *peer, std::move(handler));
    } else {
      acceptor.async_accept(loop, std::move(handler));
    }
    return;
  }
  using Op = AcceptOp<Handler, Acceptor::executor_type>;
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = std::construct_at(static_cast<Op*>(p.v), NativeHandle(acceptor), ProtocolOf(acceptor), loop, onto, peer,
                          handler, acceptor.get_executor());
  StartAccept(acceptor, p.p, is_continuation);
  p.v = p.p = nullptr;
}

template <typename Handler>
void InitiateConnect(LoopTCPSocket& socket, const asio::ip::tcp::endpoint& target, LoopReactor reactor,
                     Handler handler) {
  if (asio::get_associated_cancellation_slot(handler).is_connected()) {
    socket.async_connect(target, std::move(handler));
    return;
  }
  using Op = ConnectOp<Handler, LoopTCPSocket::executor_type>;
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = std::construct_at(static_cast<Op*>(p.v), handler, socket.get_executor());
  StartConnect(socket, target, reactor, p.p, is_continuation);
  p.v = p.p = nullptr;
}

}  // namespace loop_socket

// Accepts the next connection of `acceptor` onto the reactor of `loop` (any data-plane loop,
// not only the acceptor's; `onto` is that loop's reactor, when the caller has found it):
// completes with (error, socket), the peer's address in `*peer` when given. A handler with a
// cancellation slot gets Asio's own accept.
template <typename Token>
auto AsyncAcceptLoopSocket(loop_socket::Acceptor& acceptor, const LoopTCPSocket::executor_type& loop, LoopReactor onto,
                           asio::ip::tcp::endpoint* peer, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, LoopTCPSocket)>(
      [&acceptor](auto handler, const LoopTCPSocket::executor_type& into, LoopReactor reactor,
                  asio::ip::tcp::endpoint* address) {
        loop_socket::InitiateAccept(acceptor, into, reactor, address, std::move(handler));
      },
      token, loop, onto, peer);
}

// Opens `socket` (closed) for `target`'s protocol and connects it: completes with the error.
// `reactor` is the socket's loop's, when the caller has it. A handler with a cancellation slot
// gets Asio's own connect.
template <typename Token>
auto AsyncConnectLoopSocket(LoopTCPSocket& socket, const asio::ip::tcp::endpoint& target, LoopReactor reactor,
                            Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode)>(
      [&socket](auto handler, const asio::ip::tcp::endpoint& to, LoopReactor on) {
        loop_socket::InitiateConnect(socket, to, on, std::move(handler));
      },
      token, target, reactor);
}

}  // namespace platform::http

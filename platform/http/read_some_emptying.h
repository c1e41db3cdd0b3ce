// AsyncReadSomeEmptying: Asio's async_read_some on a loop socket, with ReceiveWhenReadable's rule
// for an empty socket. Asio's own read takes only the end of the stream for proof that the
// socket is empty, so a copy loop pays an EAGAIN recvfrom after every chunk; this one also takes
// a short read for it (with EPOLLRDHUP registered, so that an end that came with the bytes is
// still seen), and the next read waits for readiness without trying. A copy loop's next read
// after a short chunk costs no system call until more bytes come.
//
// Asio implementation headers: include it only where the copy loop is (it is no header for
// every unit).
//
//   std::size_t n = co_await AsyncReadSomeEmptying(socket, asio::buffer(buf), token);
//   std::size_t n = co_await AsyncReadSomeEmptying(socket, space, token);  // buffer taken late
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/core/block_allocator.h"
#include "platform/http/tcp_conn.h"

namespace platform::http {

// Where a read's bytes go when its buffer is to exist only while there are bytes for it: asked
// as the reactor performs the read (the socket is readable, or may be), told when nothing was
// there after all. A copy loop waiting for its next chunk then holds no buffer.
class ReadSpace {
 public:
  virtual std::span<char> Take() = 0;  // at least one byte
  virtual void Untaken() = 0;

 protected:
  ~ReadSpace() = default;
};

namespace read_some_emptying {

// The receive itself, in receive_when_readable.cpp beside the state it reads.
class OpBase : public asio::detail::reactor_op {
 protected:
  // Reads into `buffer`, or into what `space` gives when it is not null.
  OpBase(asio::mutable_buffer buffer, ReadSpace* space, func_type complete);

 private:
  friend void Start(LoopTCPSocket& socket, OpBase* op, bool is_continuation);
  static status Perform(asio::detail::reactor_op* base);

  void* state_ = nullptr;  // the socket's reactor entry, set by Start
  asio::mutable_buffer buffer_;
  ReadSpace* space_;
};

// Registers the socket for EPOLLRDHUP (once) and starts `op` as a read of the socket's.
void Start(LoopTCPSocket& socket, OpBase* op, bool is_continuation);

// Holds the handler and its work as Asio's receive operation does, and completes it the same way.
template <typename Handler, typename IoExecutor>
class Op final : public OpBase {
  // Asio's way to the operation's memory: the handler's allocator, or with the default one
  // Asio's recycling (a few slots a thread, searched at every allocation and free).
  struct Asios {
    BOOST_ASIO_DEFINE_HANDLER_PTR(Op);
  };
  // A round trip reads its answer with one of these every request: with the default allocator
  // the memory is a block of this thread's list of the operation's size.
  static constexpr bool kFromBlocks = std::is_same_v<asio::associated_allocator_t<Handler>, std::allocator<void>>;

 public:
  // Asio's handler pointer (BOOST_ASIO_DEFINE_HANDLER_PTR), with the memory above.
  struct ptr {
    Handler* h;
    Op* v;
    Op* p;
    ~ptr() { reset(); }
    static Op* allocate(Handler& handler) {
      if constexpr (kFromBlocks) {
        return core::BlockAllocator<Op>().allocate(1);
      } else {
        return Asios::ptr::allocate(handler);
      }
    }
    void reset() {
      if (p) {
        p->~Op();
        p = nullptr;
      }
      if (v) {
        if constexpr (kFromBlocks) {
          core::BlockAllocator<Op>().deallocate(v, 1);
        } else {
          typename Asios::ptr asios = {h, v, nullptr};  // frees it as it goes
        }
        v = nullptr;
      }
    }
  };

  Op(asio::mutable_buffer buffer, ReadSpace* space, Handler& handler, const IoExecutor& io_ex)
      : OpBase(buffer, space, &Op::Complete), handler_(std::move(handler)), work_(handler_, io_ex) {}

 private:
  static void Complete(void* owner, asio::detail::operation* base, const ErrorCode&, std::size_t) {
    auto* o = static_cast<Op*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler moves out before the operation's memory goes back (it may own that memory).
    asio::detail::binder2<Handler, ErrorCode, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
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

}  // namespace read_some_emptying

// Reads some bytes into `buffer` (not empty); completes with (error, bytes) as async_read_some
// does. A handler with a cancellation slot gets Asio's own read, which serves per-operation
// cancellation.
namespace read_some_emptying {

template <typename Handler>
void Initiate(LoopTCPSocket& socket, asio::mutable_buffer into, ReadSpace* space, Handler handler) {
  if (asio::get_associated_cancellation_slot(handler).is_connected()) {
    if (space) {
      const std::span<char> taken = space->Take();
      into = asio::buffer(taken.data(), taken.size());
    }
    socket.async_read_some(into, std::move(handler));
    return;
  }
  using Op = read_some_emptying::Op<Handler, LoopTCPSocket::executor_type>;
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = std::construct_at(static_cast<Op*>(p.v), into, space, handler, socket.get_executor());
  read_some_emptying::Start(socket, p.p, is_continuation);
  p.v = p.p = nullptr;
}

}  // namespace read_some_emptying

// Operations of a caller's own kind in a loop socket's reactor queues, for a relay that moves
// bytes inside the reactor (the TCP proxy's pumps): the reactor calls the operation's perform
// function each time the socket may be ready (also from within the start, unless the reactor
// knows the socket to be empty or not writable), and completes it once perform says done or the
// socket is cancelled or closed (asio::error::operation_aborted in ec_). The operation's memory
// is the caller's until it completes or the loop destroys it (complete with a null owner).
namespace loop_socket_op {

// Starts `op` in the socket's read queue; registers the socket for EPOLLRDHUP once, so that
// EmptiedBy can tell.
void StartRead(LoopTCPSocket& socket, asio::detail::reactor_op* op, bool is_continuation);
// Starts `op` in the socket's write queue.
void StartWrite(LoopTCPSocket& socket, asio::detail::reactor_op* op, bool is_continuation);
// Within a read operation's perform: whether a read of `n` bytes into `space` bytes emptied the
// socket, ReceiveWhenReadable's rule (a short read, EPOLLRDHUP registered and no end reported).
bool EmptiedBy(LoopTCPSocket& socket, std::size_t n, std::size_t space);

}  // namespace loop_socket_op

// AsyncReadSomeEmptying's first try, without an operation, for a caller that goes on at once
// with what is there: an awaited operation that completes as it starts is posted, and the loop
// then polls epoll once more before it resumes the caller. True with the bytes, the end or an
// error in `r`; false when nothing was read: the socket has a read pending, is known empty,
// or had nothing (it is known empty then, and the read started next waits for readiness
// without a receive of its own). The same rule for an empty socket as the operation's.
bool TryReadSomeEmptying(LoopTCPSocket& socket, std::span<char> buffer, IoResult& r);

template <typename Token>
auto AsyncReadSomeEmptying(LoopTCPSocket& socket, asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [&socket](auto handler, asio::mutable_buffer into) {
        read_some_emptying::Initiate(socket, into, nullptr, std::move(handler));
      },
      token, buffer);
}

// The same with the buffer from `space` (which outlives the read), taken as the read performs:
// the space is not asked while the socket stays empty. A handler with a cancellation slot gets
// Asio's read into space taken at once.
template <typename Token>
auto AsyncReadSomeEmptying(LoopTCPSocket& socket, ReadSpace& space, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [&socket](auto handler, ReadSpace* into) {
        read_some_emptying::Initiate(socket, asio::mutable_buffer(), into, std::move(handler));
      },
      token, &space);
}

}  // namespace platform::http

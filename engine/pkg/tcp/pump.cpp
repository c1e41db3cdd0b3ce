#include "engine/pkg/tcp/pump.h"

#include <sys/socket.h>

#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <memory>

#include "platform/core/block_allocator.h"
#include "platform/http/read_some_emptying.h"

namespace engine::tcp {

namespace {

namespace asio_detail = boost::asio::detail;
using platform::http::ErrorCode;
using Status = asio_detail::reactor_op::status;

ErrorCode LastError() { return ErrorCode(errno, boost::system::system_category()); }

// Sends data[sent, size) to `fd` without blocking, until all of it has gone or the socket is
// full; `sent` counts what went. False on an error, which `ec` then holds.
bool SendAvailable(int fd, const char* data, std::size_t size, std::size_t& sent, ErrorCode& ec) {
  while (sent < size) {
    const ssize_t w = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    ec = LastError();
    return false;
  }
  return true;
}

}  // namespace

// The pump's reactor operation: in the source's read queue or the destination's write queue, or
// in the loop's queue once done. It holds the pump's owner while the pump runs, so that a loop
// destroyed with it pending destroys the pump's owner too (a block of its own for that reason).
class Pump::Op final : public asio_detail::reactor_op {
 public:
  using Allocator = platform::core::BlockAllocator<Op>;

  explicit Op(Pump* pump)
      : reactor_op(boost::asio::error::operation_aborted, &Op::Perform, &Op::Complete), pump_(pump) {}

  static Op* Make(Pump* pump) {
    Allocator alloc;
    Op* op = std::allocator_traits<Allocator>::allocate(alloc, 1);
    std::allocator_traits<Allocator>::construct(alloc, op, pump);
    return op;
  }
  static void Destroy(Op* op) {
    Allocator alloc;
    std::allocator_traits<Allocator>::destroy(alloc, op);
    std::allocator_traits<Allocator>::deallocate(alloc, op, 1);
  }
  // Before it is queued: an error of its own start (a closed socket) or a cancel replaces it.
  void Arm() { ec_ = boost::asio::error::operation_aborted; }

  std::shared_ptr<void> owner;

 private:
  static Status Perform(asio_detail::reactor_op* base) {
    auto* op = static_cast<Op*>(base);
    return static_cast<Status>(op->pump_->state_ == State::kWriting ? op->pump_->PerformWrite(op->ec_)
                                                                    : op->pump_->PerformRead(op->ec_));
  }
  // `loop` is null when the loop is destroyed with the operation pending: nobody is told. The
  // pump's owner goes last, and with it maybe the pump and this operation; a pump that goes on
  // has queued the operation again (a start never completes it in place) and gets it back.
  static void Complete(void* loop, asio_detail::operation* base, const ErrorCode&, std::size_t) {
    auto* op = static_cast<Op*>(base);
    std::shared_ptr<void> keep = std::move(op->owner);
    if (!loop) {
      op->pump_->op_ = nullptr;
      Destroy(op);
      return;
    }
    if (op->pump_->Completed(op->ec_)) op->owner = std::move(keep);
  }

  Pump* pump_;
};

Pump::~Pump() {
  // Not queued: a queued operation holds the owner of this pump.
  if (op_) Op::Destroy(op_);
}

void Pump::Start(platform::http::LoopTCPSocket& from, platform::http::LoopTCPSocket& to, std::shared_ptr<void> owner) {
  from_ = &from;
  to_ = &to;
  if (!op_) op_ = Op::Make(this);
  op_->owner = std::move(owner);
  Read(/*is_continuation=*/false);
}

bool Pump::Read(bool is_continuation) {
  if (stopped_) {
    End(boost::asio::error::operation_aborted, {});
    return false;
  }
  state_ = State::kReading;
  op_->Arm();
  platform::http::loop_socket_op::StartRead(*from_, op_, is_continuation);
  return true;
}

int Pump::PerformRead(ErrorCode& ec) {
  while (true) {
    char* chunk = RelayBuffer::Scratch();
    if (!chunk) {
      ec = boost::asio::error::no_memory;
      return Status::done;
    }
    const ssize_t n = ::recv(from_->native_handle(), chunk, RelayBuffer::kSize, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::not_done;
      ec = LastError();
      return Status::done;
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return Status::done;
    }
    const auto got = static_cast<std::size_t>(n);
    const bool emptied =
        got < RelayBuffer::kSize && platform::http::loop_socket_op::EmptiedBy(*from_, got, RelayBuffer::kSize);
    std::size_t sent = 0;
    // The destination's descriptor as it is now: -1 once it is closed, never a reused one.
    if (!SendAvailable(to_->native_handle(), chunk, got, sent, ec)) {
      writeFailed_ = true;
      return Status::done;
    }
    if (sent < got) {
      // The destination is full: the chunk stays with this direction until it has gone.
      ec = ErrorCode();
      held_.AdoptScratch();
      written_ = static_cast<std::uint32_t>(sent);
      size_ = static_cast<std::uint32_t>(got);
      state_ = State::kToWrite;
      return emptied ? Status::done_and_exhausted : Status::done;
    }
    if (got == RelayBuffer::kSize) {
      // More may be there: the next read goes behind the loop's other work.
      ec = ErrorCode();
      state_ = State::kReadMore;
      return Status::done;
    }
    // Emptied: the operation waits in the queue for the next bytes (its error still the one it
    // was armed with). Otherwise the end or an error may have come with the bytes: the next
    // receive tells.
    if (emptied) return Status::not_done;
  }
}

int Pump::PerformWrite(ErrorCode& ec) {
  std::size_t sent = written_;
  const bool sending = SendAvailable(to_->native_handle(), held_.Get().data(), size_, sent, ec);
  written_ = static_cast<std::uint32_t>(sent);
  if (!sending) return Status::done;
  if (written_ < size_) return Status::not_done;
  ec = ErrorCode();
  return Status::done;
}

bool Pump::Completed(ErrorCode ec) {
  switch (state_) {
    case State::kToWrite:
      // Performed, so no cancel reached it: the rest goes out once the destination takes it.
      state_ = State::kWriting;
      op_->Arm();
      platform::http::loop_socket_op::StartWrite(*to_, op_, /*is_continuation=*/true);
      return true;
    case State::kWriting:
      if (ec) {
        End({}, ec);
        return false;
      }
      held_.Release();
      return Read(/*is_continuation=*/true);
    case State::kReadMore:
      if (ec) break;
      return Read(/*is_continuation=*/true);
    case State::kReading:
    case State::kIdle:
      break;
  }
  if (writeFailed_) {
    End({}, ec);
  } else {
    End(ec, {});
  }
  return false;
}

void Pump::End(ErrorCode read_error, ErrorCode write_error) {
  state_ = State::kIdle;
  held_.Release();
  listener_->PumpEnded(*this, read_error, write_error);
}

}  // namespace engine::tcp

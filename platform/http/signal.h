// Signal: wakes coroutines of one event loop that wait for a state change. Waiters re-check
// their condition after waking (a notification before the wait is not kept).
//
//   while (!ready) co_await sig.Wait();
//   ...; ready = true; sig.Notify();
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "platform/http/conn.h"

namespace platform::http::internal {

// A Signal given its loop's executor at each wait instead of keeping a copy: for objects made
// for every request whose signals are mostly never waited for (an HTTP/2 stream's body and
// output), which then copy and destroy no executor. Every wait passes the same executor.
class LazySignal {
 public:
  auto Wait(const asio::any_io_executor& ex) {
    if (!timer_) timer_.emplace(ex);
    timer_->expires_at(asio::steady_timer::time_point::max());
    return timer_->async_wait(asio::as_tuple(asio::deferred));
  }
  void Notify() {
    if (timer_) timer_->cancel();
  }

 private:
  // Made at the first wait: a timer costs a service look-up to make and a cancellation to
  // destroy.
  std::optional<asio::steady_timer> timer_;
};

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ex_(ex) {}
  // A deferred operation, to be awaited at once: `co_await sig.Wait()` waits in the awaiting
  // frame, without a coroutine frame of its own (nor use_awaitable's).
  auto Wait() { return signal_.Wait(ex_); }
  void Notify() { signal_.Notify(); }

 private:
  asio::any_io_executor ex_;
  LazySignal signal_;
};

// Decodes base64url without padding (HTTP2-Settings); false on a bad character.
bool DecodeBase64URL(std::string_view in, std::string& out);

}  // namespace platform::http::internal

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

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ex_(ex) {}
  // A deferred operation, to be awaited at once: `co_await sig.Wait()` waits in the awaiting
  // frame, without a coroutine frame of its own (nor use_awaitable's).
  auto Wait() {
    if (!timer_) timer_.emplace(ex_);
    timer_->expires_at(asio::steady_timer::time_point::max());
    return timer_->async_wait(asio::as_tuple(asio::deferred));
  }
  void Notify() {
    if (timer_) timer_->cancel();
  }

 private:
  // Made at the first wait: most signals of an HTTP/2 stream (its body, its output) are never
  // waited for, and a timer costs a service look-up to make and a cancellation to destroy.
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
};

// Decodes base64url without padding (HTTP2-Settings); false on a bad character.
bool DecodeBase64URL(std::string_view in, std::string& out);

}  // namespace platform::http::internal

/*
 * Undoes what layers behind the guard changed before it answers an exception, and writes
 * plain-text errors, the 404 included.
 */
#include "platform/http/handler.h"

#include <string>
#include <utility>

#include "platform/http/status.h"

namespace platform::http {

asio::awaitable<void> DispatchScope::Recover(std::exception_ptr raised) {
  // A writer already in the room when the guard was taken is the one it answers through, so it
  // stays.
  if (wrapped_ && !guard_wrapped_) {
    std::destroy_at(w_);
    wrapped_ = false;
  }
  w_ = guard_w_;
  r_.upstream = guard_upstream_;
  r_.SetContext(std::move(*guard_ctx_));
  guard_ctx_.reset();
  RequestGuard* guard = std::exchange(guard_, nullptr);
  co_await guard->Recover(*w_, r_, std::move(raised));
}

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set earlier for another body would not match this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  // Held in the coroutine's frame, so the bytes outlast a suspended Write.
  std::string body(text);
  body.push_back('\n');
  co_await w.Write(body);
}

asio::awaitable<void> NotFound(ResponseWriter& w, Request&) {
  co_await Error(w, "404 page not found", kStatusNotFound);
}

HandlerPtr NotFoundHandler() {
  static const HandlerPtr kHandler = HandlerFunc(NotFound);
  return kHandler;
}

}  // namespace platform::http

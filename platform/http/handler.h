// Handler: serves one request. Handlers are shared (a request keeps the handler it started
// with while a new configuration swaps in another), so they hold no per-request state and may
// run on every event loop at once.
//
//   auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
//     co_await w.Write("hello");
//   });
//   co_await h->ServeHTTP(w, req);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class DispatchScope;

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers `r` through `w`; returns once the answer is complete (or the connection was
  // hijacked). `r` and `w` stay valid until the coroutine returns.
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;

  // The handler that serves `r` from here, for a caller that follows it (Resolve) instead of
  // awaiting ServeHTTP: this one (the default) when it serves the request itself. A layer that
  // only hands the request on returns the next handler, having done what it does first; what
  // it changes for that call only (the request's context or URL, the writer) goes through
  // `scope`, which gives it back when the caller's call ends. Null: answered already, without
  // a write that waits. Following it does what ServeHTTP does, without this layer's frame.
  virtual Handler* Dispatch(ResponseWriter& /*w*/, Request& /*r*/, DispatchScope& /*scope*/) { return this; }
};

using HandlerPtr = std::shared_ptr<Handler>;

// What the layers that handed a request on changed for the call they handed it to: given
// back, whatever way the scope ends. Lives in the frame of the caller that follows Dispatch
// (the servers, the recovery in front of the routers), and so replaces those layers' frames.
// Nested layers need only the first saved state back: none of them looks at the request
// once the call they handed it to has returned.
class DispatchScope {
 public:
  DispatchScope(ResponseWriter& w, Request& r) : w_(&w), r_(r), ctx_(r.Ctx()) {}
  ~DispatchScope() {
    if (wrapped_) std::destroy_at(w_);
    if (url_) GiveURLBack();
    r_.SetContext(std::move(ctx_));
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

  // The writer the request is served through from here.
  ResponseWriter& Writer() const noexcept { return *w_; }
  Request& Req() const noexcept { return r_; }

  // Keeps the request's URL aside to be given back, for a layer that puts another on the
  // request for the call it hands on (the balancer copies its server's there, without a URL
  // in between), so that its callers (retries, the access log) see the request they passed
  // in. The URL is moved out: the layer assigns r.url afterwards. Only the texts that are not
  // empty move, out and back (a request's target has a path and seldom more).
  void KeepURL();

  // Serves the rest through a `W` made over the current writer, kept here. False, with
  // nothing done, when the room is taken or too small: the layer then serves by itself.
  template <typename W>
  bool WrapWriter() {
    if constexpr (sizeof(W) > sizeof(room_) || alignof(W) > alignof(void*)) {
      return false;
    } else {
      if (wrapped_) return false;
      w_ = std::construct_at(reinterpret_cast<W*>(room_), *w_);
      wrapped_ = true;
      return true;
    }
  }

 private:
  ResponseWriter* w_;
  Request& r_;
  core::Context ctx_;
  void GiveURLBack();

  std::optional<URL> url_;
  unsigned kept_texts_ = 0;  // of the URL's texts, those KeepURL moved into url_
  bool wrapped_ = false;
  alignas(void*) unsigned char room_[4 * sizeof(void*)];
};

// Follows Dispatch from `first` to the handler that serves the request itself (null:
// answered). The caller awaits its ServeHTTP with scope.Writer() before the scope ends.
inline Handler* Resolve(Handler& first, DispatchScope& scope) {
  Handler* h = &first;
  for (;;) {
    Handler* next = h->Dispatch(scope.Writer(), scope.Req(), scope);
    if (next == h || next == nullptr) return next;
    h = next;
  }
}

using HandlerFn = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// A Handler made of a function. The function object lives as long as the handler, so a
// capturing lambda coroutine may use its captures.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFn fn_;
};

inline HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

// Answers with `code` and the body `text` and a line end, as plain text
// ("Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int code);

// Answers every request with 404 and "404 page not found" and a line end.
HandlerPtr NotFoundHandler();
asio::awaitable<void> NotFound(ResponseWriter& w, Request& r);

}  // namespace platform::http

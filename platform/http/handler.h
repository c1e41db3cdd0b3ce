// Handler: serves one request. Handlers are shared (a request keeps the handler it started
// with while a new configuration swaps in another), so they hold no per-request state and may
// run on every event loop at once.
//
//   auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
//     co_await w.Write("hello");
//   });
//   co_await h->ServeHTTP(w, req);
#pragma once

#include <exception>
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
  // it changes for that call only (the request's context or upstream, the writer) the scope
  // gives back when the caller's call ends. Null: answered already, without
  // a write that waits. Following it does what ServeHTTP does, without this layer's frame.
  virtual Handler* Dispatch(ResponseWriter& /*w*/, Request& /*r*/, DispatchScope& /*scope*/) { return this; }
};

using HandlerPtr = std::shared_ptr<Handler>;

// A layer that answers for what the handlers after it raise (the recovery), without a frame
// of its own: it takes the guard of the caller's scope in its Dispatch, and the caller, having
// caught what its call raised, hands it over through DispatchScope::Recover.
class RequestGuard {
 public:
  virtual ~RequestGuard() = default;
  // Answers `r` after `raised` came out of the handlers behind the guard; `w` and `r` are as
  // the guard got them. Runs on the request's loop; may raise in turn.
  virtual asio::awaitable<void> Recover(ResponseWriter& w, Request& r, std::exception_ptr raised) = 0;
};

// What the layers that handed a request on changed for the call they handed it to: given
// back, whatever way the scope ends. Lives in the frame of the caller that follows Dispatch
// (the servers, the recovery in front of the routers), and so replaces those layers' frames.
// Nested layers need only the first saved state back: none of them looks at the request
// once the call they handed it to has returned.
class DispatchScope {
 public:
  // A caller that hands what its call raises to the scope's guard (Recover) offers one with
  // `guards`; the other callers' layers that would take it serve with frames of their own.
  DispatchScope(ResponseWriter& w, Request& r, bool guards = false)
      : w_(&w), r_(r), ctx_(r.Ctx()), upstream_(r.upstream), guards_offered_(guards) {}
  ~DispatchScope() {
    if (wrapped_) std::destroy_at(w_);
    r_.upstream = upstream_;
    r_.SetContext(std::move(ctx_));
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

  // The writer the request is served through from here.
  ResponseWriter& Writer() const noexcept { return *w_; }
  Request& Req() const noexcept { return r_; }

  // Makes `guard` answer for what the rest of the call raises, and notes the request as it is
  // now (its writer, context and upstream), which Recover gives back before the guard answers.
  // False, with nothing done, when the caller offers no guard or another layer took it: the
  // layer then serves by itself.
  bool Guard(RequestGuard& guard) {
    if (!guards_offered_ || guard_) return false;
    guard_ = &guard;
    guard_w_ = w_;
    guard_wrapped_ = wrapped_;
    guard_upstream_ = r_.upstream;
    guard_ctx_.emplace(r_.Ctx());
    return true;
  }
  bool Guarded() const noexcept { return guard_ != nullptr; }

  // For a caller whose call raised `raised` with the guard taken: gives back what the layers
  // after the guard changed (the writer they wrapped, the upstream, the context), as their
  // ends would have, and lets the guard answer. Once a call.
  asio::awaitable<void> Recover(std::exception_ptr raised);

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
  const URL* upstream_;
  bool wrapped_ = false;
  bool guards_offered_ = false;
  bool guard_wrapped_ = false;  // whether the writer the guard got is the one in room_
  RequestGuard* guard_ = nullptr;
  ResponseWriter* guard_w_ = nullptr;
  const URL* guard_upstream_ = nullptr;
  std::optional<core::Context> guard_ctx_;  // only when guarded: a root context costs a count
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

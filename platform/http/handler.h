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
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers `r` through `w`; returns once the answer is complete (or the connection was
  // hijacked). `r` and `w` stay valid until the coroutine returns.
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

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

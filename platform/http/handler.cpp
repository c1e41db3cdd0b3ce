#include "platform/http/handler.h"

#include <string>

#include "platform/http/status.h"

namespace platform::http {

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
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

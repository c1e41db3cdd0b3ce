/*
 * Registers one GET route whose handler builds its JSON body by hand from two compile-time
 * constants; the lambda captures nothing, so the Handler need not outlive Append.
 */
#include "engine/pkg/version/handler.h"

#include "engine/pkg/version/version.h"
#include "platform/core/json_string.h"

namespace engine::version {

namespace http = platform::http;

void Handler::Append(lib::mux::Router& router) const {
  router.Methods({"GET"})
      .Path("/api/version")
      .HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        std::string body = "{\"Version\":";
        platform::core::AppendJSONString(body, Version, true);
        body += ",\"Codename\":";
        platform::core::AppendJSONString(body, Codename, true);
        body += '}';
        w.Header().Set("Content-Type", "application/json; charset=UTF-8");
        w.WriteHeader(200);
        // The body is a local of the coroutine, so it stays alive while this write is suspended.
        co_await w.Write(body);
      });
}

}  // namespace engine::version

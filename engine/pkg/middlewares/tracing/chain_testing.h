// Test support: serves one request through an entry-point span, a forward span and a service,
// as the engine chains them, with the given Tracing. Used by the tracing backends' tests.
#pragma once

#include "engine/pkg/middlewares/accesslog/recorder_testing.h"
#include "engine/pkg/middlewares/tracing/tracing.h"

namespace engine::middlewares::testing {

// Returns the request headers the service received.
inline platform::http::Header ServeTracedRequest(std::shared_ptr<engine::tracing::Tracing> tracer, int status = 200,
                                                 platform::http::Header incoming = {}) {
  namespace http = platform::http;
  auto seen = std::make_shared<http::Header>();
  auto service =
      http::HandlerFunc([seen, status](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
        *seen = r.header;
        w.WriteHeader(status);
        co_await w.Write("ok");
      });
  auto forward = tracing::NewForwarder({}, "web-router@file", "whoami@file", service);
  auto chain = *tracing::WrapEntryPointHandler({}, tracer, "web")(forward);
  http::Request req;
  req.method = "GET";
  req.url = *http::ParseRequestURI("/hello");
  req.host = "example.com";
  req.header = std::move(incoming);
  Recorder w;
  RunTask(Serve(*chain, w, req));
  return *seen;
}

}  // namespace engine::middlewares::testing

// Custom error pages: answers of the next handler whose status falls into the configured
// ranges are replaced by a page fetched from the error service; the client still gets the
// caught status, with the error service's headers and body.
//
//   auto h = customerrors::New(ctx, next, {.Status = {"500-599"}, .Service = "errors",
//                                          .Query = "/{status}.html"}, services, "pages@file");
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"

namespace engine::middlewares::customerrors {

using config::dynamic::ErrorPage;

// Changes an upstream answer before it is sent on.
using ResponseModifier = std::function<platform::core::Status(platform::http::Response&)>;

// Turns a service name of the configuration into its handler; the service manager implements
// it.
class serviceBuilder {
 public:
  virtual ~serviceBuilder() = default;
  virtual platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                                       const std::string& serviceName,
                                                                       ResponseModifier modifier) = 0;
};

// Fails with the status ranges' error or the service builder's error, unchanged.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, ErrorPage config,
                                                       serviceBuilder& builder, std::string name);

// The error page's request: GET, host "0.0.0.0", no body, no remote address. Fails with "error
// pages: error when parse URL: ..." or "error pages: error when create query: ...".
platform::core::Result<platform::http::Request> newRequest(std::string_view url);

}  // namespace engine::middlewares::customerrors

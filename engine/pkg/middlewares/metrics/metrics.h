// The metrics middlewares: one per entry point and one per load-balanced service. Each counts
// requests (and those over TLS), measures how long the rest of the chain takes, and keeps a
// gauge of the requests in progress, in the registry it was built with.
//
//   chain.Append(metrics::WrapEntryPointHandler(ctx, registry, "web"));
//   auto h = metrics::NewServiceMiddleware(ctx, next, registry, "whoami@file");
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/metrics/metrics.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::metrics {

using Constructor = std::function<platform::core::Result<platform::http::HandlerPtr>(platform::http::HandlerPtr)>;

platform::http::HandlerPtr NewEntryPointMiddleware(const platform::core::Context& ctx, platform::http::HandlerPtr next,
                                                   std::shared_ptr<engine::metrics::Registry> registry,
                                                   const std::string& entryPointName);
platform::http::HandlerPtr NewServiceMiddleware(const platform::core::Context& ctx, platform::http::HandlerPtr next,
                                                std::shared_ptr<engine::metrics::Registry> registry,
                                                const std::string& serviceName);
Constructor WrapEntryPointHandler(const platform::core::Context& ctx,
                                  std::shared_ptr<engine::metrics::Registry> registry, std::string entryPointName);
Constructor WrapServiceHandler(const platform::core::Context& ctx, std::shared_ptr<engine::metrics::Registry> registry,
                               std::string serviceName);

// Label values.
std::string getMethod(const platform::http::Request& r);
std::string getRequestProtocol(const platform::http::Request& r);
bool containsHeader(const platform::http::Request& r, std::string_view name, std::string_view value);
std::string getRequestTLSVersion(const platform::http::Request& r);
std::string getRequestTLSCipher(const platform::http::Request& r);

}  // namespace engine::middlewares::metrics

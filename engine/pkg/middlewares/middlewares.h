// Helpers shared by the HTTP middlewares: the logger context every middleware logs through,
// the request-source extractor of the limiters, and the swappable handler behind an entry
// point's HTTP servers.
//
//   Context mctx = middlewares::GetLoggerCtx(ctx, "rl@file", "RateLimiterType");
//   auto extract = middlewares::GetSourceExtractor(mctx, config.SourceCriterion);
//   auto source = (*extract)(request);   // key and amount 1
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "engine/pkg/safe/safe.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares {

// A context whose logger carries "middlewareName" and "middlewareType".
platform::core::Context GetLoggerCtx(const platform::core::Context& ctx, std::string_view middleware,
                                     std::string_view middleware_type);

// The key a limiter counts a request under, and how much it counts.
struct Source {
  std::string key;
  std::int64_t amount = 1;
};
using SourceExtractor = std::function<platform::core::Result<Source>(const platform::http::Request&)>;

// Keys requests by client address (IPStrategy, the default), a request header or the host;
// the three ways exclude each other.
platform::core::Result<SourceExtractor> GetSourceExtractor(const platform::core::Context& ctx,
                                                           const std::optional<config::dynamic::SourceCriterion>& criterion);

// An entry point's current HTTP handler; each request uses the handler current when it arrives.
class HTTPHandlerSwitcher final : public platform::http::Handler {
 public:
  explicit HTTPHandlerSwitcher(platform::http::HandlerPtr handler) : handler_(std::move(handler)) {}

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  platform::http::HandlerPtr GetHandler() const { return handler_.Get(); }
  void UpdateHandler(platform::http::HandlerPtr handler) { handler_.Set(std::move(handler)); }

 private:
  safe::Safe<platform::http::HandlerPtr> handler_;
};

inline std::shared_ptr<HTTPHandlerSwitcher> NewHandlerSwitcher(platform::http::HandlerPtr handler) {
  return std::make_shared<HTTPHandlerSwitcher>(std::move(handler));
}

}  // namespace engine::middlewares

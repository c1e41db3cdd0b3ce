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
#include "engine/pkg/log/logger.h"
#include "engine/pkg/safe/safe.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares {

// A context whose logger carries "middlewareName" and "middlewareType".
platform::core::Context GetLoggerCtx(const platform::core::Context& ctx, std::string_view middleware,
                                     std::string_view middleware_type);

// Writes "Creating middleware" at debug level with the middleware's name and type. The logger
// with those fields is built only when debug lines are written: a configuration of thousands
// of routers creates a middleware or more for each.
void LogCreation(const platform::core::Context& ctx, std::string_view middleware, std::string_view middleware_type);

// A middleware's logger for one request, built at the first line that is written: the logger
// context with the middleware's name and type costs allocations that a request whose lines
// are all disabled (debug lines at the usual info level) should not pay.
//
//   middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
//   logger.Debugf("URL.Path is now {}", r.url.path);  // builds the logger at debug level only
class RequestLogger {
 public:
  // `ctx`, `middleware` and `middleware_type` must outlive the logger (the request's context,
  // the middleware's own strings).
  RequestLogger(const platform::core::Context& ctx, std::string_view middleware, std::string_view middleware_type)
      : ctx_(ctx), middleware_(middleware), type_(middleware_type) {}

  // True when a line of `level` is written.
  bool Enabled(log::Level level) const;
  // The context carrying the middleware's logger, built at the first call.
  const platform::core::Context& Ctx();
  // The middleware's logger, built at the first call.
  const log::Logger& Get();

  template <typename... A>
  void Debug(const A&... values) {
    if (Enabled(log::Level::kDebug)) Get().Debug(values...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    if (Enabled(log::Level::kDebug)) Get().Debugf(format, std::forward<A>(args)...);
  }
  template <typename... A>
  void Warn(const A&... values) {
    if (Enabled(log::Level::kWarn)) Get().Warn(values...);
  }
  template <typename... A>
  void Error(const A&... values) {
    if (Enabled(log::Level::kError)) Get().Error(values...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) {
    if (Enabled(log::Level::kError)) Get().Errorf(format, std::forward<A>(args)...);
  }

 private:
  const platform::core::Context& ctx_;
  std::string_view middleware_;
  std::string_view type_;
  std::optional<platform::core::Context> logCtx_;
  std::optional<log::Logger> logger_;
};

// The key a limiter counts a request under, and how much it counts.
struct Source {
  std::string key;
  std::int64_t amount = 1;
};
using SourceExtractor = std::function<platform::core::Result<Source>(const platform::http::Request&)>;

// Keys requests by client address (IPStrategy, the default), a request header or the host;
// the three ways exclude each other.
platform::core::Result<SourceExtractor> GetSourceExtractor(
    const platform::core::Context& ctx, const std::optional<config::dynamic::SourceCriterion>& criterion);

// An entry point's current HTTP handler; each request uses the handler current when it arrives.
class HTTPHandlerSwitcher final : public platform::http::Handler {
 public:
  explicit HTTPHandlerSwitcher(platform::http::HandlerPtr handler) : handler_(std::move(handler)) {}

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // The current tree, which the request holds from here on.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;
  platform::http::HandlerPtr GetHandler() const { return handler_.Get(); }
  void UpdateHandler(platform::http::HandlerPtr handler) { handler_.Set(std::move(handler)); }

 private:
  safe::Safe<platform::http::HandlerPtr> handler_;
};

inline std::shared_ptr<HTTPHandlerSwitcher> NewHandlerSwitcher(platform::http::HandlerPtr handler) {
  return std::make_shared<HTTPHandlerSwitcher>(std::move(handler));
}

}  // namespace engine::middlewares

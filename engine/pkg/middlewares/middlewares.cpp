#include "engine/pkg/middlewares/middlewares.h"

#include "engine/pkg/ip/strategy.h"
#include "engine/pkg/log/log.h"

namespace engine::middlewares {

using platform::core::Failf;

platform::core::Context GetLoggerCtx(const platform::core::Context& ctx, std::string_view middleware,
                                     std::string_view middleware_type) {
  return log::With(ctx, log::Str("middlewareName", std::string(middleware)),
                   log::Str("middlewareType", std::string(middleware_type)));
}

void LogCreation(const platform::core::Context& ctx, std::string_view middleware, std::string_view middleware_type) {
  RequestLogger(ctx, middleware, middleware_type).Debug("Creating middleware");
}

bool RequestLogger::Enabled(log::Level level) const { return log::FromContext(ctx_).Enabled(level); }

const platform::core::Context& RequestLogger::Ctx() {
  if (!logCtx_) logCtx_ = GetLoggerCtx(ctx_, middleware_, type_);
  return *logCtx_;
}

const log::Logger& RequestLogger::Get() {
  if (!logger_) logger_ = log::FromContext(Ctx());
  return *logger_;
}

platform::core::Result<SourceExtractor> GetSourceExtractor(
    const platform::core::Context& ctx, const std::optional<config::dynamic::SourceCriterion>& given) {
  config::dynamic::SourceCriterion criterion;
  if (given) {
    if (given->IPStrategy && !given->RequestHeaderName.empty()) {
      return Failf("iPStrategy and RequestHeaderName are mutually exclusive");
    }
    if (given->IPStrategy && given->RequestHost) return Failf("iPStrategy and RequestHost are mutually exclusive");
    if (!given->RequestHeaderName.empty() && given->RequestHost) {
      return Failf("requestHost and RequestHeaderName are mutually exclusive");
    }
    criterion = *given;
  }
  if (!criterion.IPStrategy && criterion.RequestHeaderName.empty() && !criterion.RequestHost) {
    criterion.IPStrategy = config::dynamic::IPStrategy{};
  }
  auto logger = log::FromContext(ctx);
  if (criterion.IPStrategy) {
    auto strategy = criterion.IPStrategy->Get();
    if (!strategy) return platform::core::Failure(strategy.error());
    logger.Debug("Using IPStrategy");
    return SourceExtractor([s = *strategy](const platform::http::Request& r) -> platform::core::Result<Source> {
      return Source{s->GetIP(r), 1};
    });
  }
  if (!criterion.RequestHeaderName.empty()) {
    logger.Debug("Using RequestHeaderName");
    return SourceExtractor(
        [name = criterion.RequestHeaderName](const platform::http::Request& r) -> platform::core::Result<Source> {
          return Source{std::string(r.header.Get(name)), 1};
        });
  }
  logger.Debug("Using RequestHost");
  return SourceExtractor([](const platform::http::Request& r) -> platform::core::Result<Source> {
    return Source{r.host, 1};
  });
}

// No coroutine of its own: the request keeps the current tree while the tree serves it.
boost::asio::awaitable<void> HTTPHandlerSwitcher::ServeHTTP(platform::http::ResponseWriter& w,
                                                            platform::http::Request& r) {
  platform::http::HandlerPtr current = handler_.Get();
  if (!current) return platform::http::NotFound(w, r);
  platform::http::Handler& serving = *current;
  r.Hold(std::move(current));
  return serving.ServeHTTP(w, r);
}

platform::http::Handler* HTTPHandlerSwitcher::Dispatch(platform::http::ResponseWriter& /*w*/,
                                                       platform::http::Request& r,
                                                       platform::http::DispatchScope& /*scope*/) {
  platform::http::HandlerPtr current = handler_.Get();
  if (!current) return this;  // ServeHTTP answers 404
  platform::http::Handler* serving = current.get();
  r.Hold(std::move(current));
  return serving;
}

}  // namespace engine::middlewares

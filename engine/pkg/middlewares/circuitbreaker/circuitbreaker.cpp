/*
 * Puts a circuit breaker around the next handler and supplies the answer given while requests are
 * blocked. New logs the setup, builds the breaker from the expression and wraps it in
 * circuitBreaker, which forwards requests to it and adds the name for tracing. The fallback is
 * handed to the breaker as an option, so a blocked request is answered without reaching next.
 */
#include "engine/pkg/middlewares/circuitbreaker/circuitbreaker.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/http/status.h"

namespace engine::middlewares::circuitbreaker {

namespace http = platform::http;

namespace {

constexpr const char* kTypeName = "CircuitBreaker";

class circuitBreaker final : public http::Handler, public tracing::Tracable {
 public:
  circuitBreaker(http::HandlerPtr breaker, std::string name)
      : circuitBreaker_(std::move(breaker)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    co_await circuitBreaker_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr circuitBreaker_;
  const std::string name_;
};

}  // namespace

platform::roundtrip::CircuitBreakerOptions createCircuitBreakerOptions(std::string expression, std::string name) {
  // The closure outlives this call, so it owns the event text, quoted once here, and its own copy
  // of name for the log.
  auto fallback = http::HandlerFunc([event = "blocked by circuit-breaker (" + Quote(expression) + ")", name](
                                        http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    ::engine::tracing::SetErrorWithEvent(r, "{}", event);
    w.WriteHeader(http::kStatusServiceUnavailable);
    auto res = co_await w.Write(http::StatusText(http::kStatusServiceUnavailable));
    // The status has already been given by now, so a failed write is just logged.
    if (res.ec) {
      log::FromContext(middlewares::GetLoggerCtx(r.Ctx(), name, kTypeName)).Error(res.ec.message());
    }
  });
  return platform::roundtrip::CircuitBreakerOptions{.fallback = std::move(fallback)};
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             CircuitBreaker config, std::string name) {
  auto logger = log::FromContext(middlewares::GetLoggerCtx(ctx, name, kTypeName));
  logger.Debug("Creating middleware");
  // Logged before the expression is parsed, so a rejected one still appears in the log.
  logger.Debugf("Setting up with expression: {}", config.Expression);
  // next moves into the breaker, which is then the way to reach it. The expression goes in twice:
  // once to be evaluated and once for the fallback's event text.
  auto breaker = platform::roundtrip::NewCircuitBreaker(std::move(next), config.Expression,
                                                        createCircuitBreakerOptions(config.Expression, name));
  if (!breaker) return platform::core::Failure(breaker.error());
  return std::make_shared<circuitBreaker>(std::move(*breaker), std::move(name));
}

}  // namespace engine::middlewares::circuitbreaker

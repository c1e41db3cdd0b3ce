/*
 * Puts each request's source to a limiter before the next handler runs, and turns the reply into a
 * pass, a 429 or a 500. New prepares the source extractor and refuses a null limiter once, so the
 * handler can use both on every request without checking again. The handler keeps no counts
 * itself. A request whose source cannot be extracted is refused without asking the limiter.
 */
#include "pkg/drovane/middleware/ratelimit/ratelimit.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "platform/asio/asio.h"

namespace ombrix::drovane::middleware::ratelimit {

namespace http = platform::http;
using platform::core::Result;

namespace {

class rateLimit final : public http::Handler {
 public:
  rateLimit(http::HandlerPtr next, std::string name, engine::middlewares::SourceExtractor extract,
            distributed::api::Limiter* limiter, engine::log::Logger logger)
      : next_(std::move(next)),
        name_(std::move(name)),
        extract_(std::move(extract)),
        limiter_(limiter),
        logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto source = extract_(r);
    if (!source) {
      logger_.WithError(source.error()).Error("unable to extract source from request");
      co_await http::Error(w, "Internal Server Error", 500);
      co_return;
    }
    auto answer = co_await limiter_->RateLimitRequest(source->key, name_);
    if (!answer) {
      logger_.WithError(answer.error()).Error("Rate limit server request failed. Requests are not rate limited");
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Two kinds of error meet here: a failed answer means the call itself broke and was handled
    // above, while a non-empty error text inside a good answer is the limiter's refusal. Only the
    // second gives a 429.
    if (!answer->error().empty()) {
      logger_.Debugf("Rate limit request was denied: {}", answer->error());
      co_await http::Error(w, "Too Many Requests", 429);
      co_return;
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  http::HandlerPtr next_;
  std::string name_;
  engine::middlewares::SourceExtractor extract_;
  // Not owned: the limiter must outlive the handlers built on it.
  distributed::api::Limiter* limiter_;
  engine::log::Logger logger_;
};

}  // namespace

Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                             const std::optional<engine::config::dynamic::SourceCriterion>& criterion,
                             distributed::api::Limiter* limiter, std::string name) {
  auto logger = engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, std::string(kTypeName)));
  logger.Debug("Creating middleware");
  auto extract = engine::middlewares::GetSourceExtractor(ctx, criterion);
  if (!extract) return platform::core::Failure(extract.error());
  if (!limiter) return platform::core::Failf("no rate limiter for the distributed rate limit {:?}", name);
  // The name is moved only here, after the logger context and the error text have used it.
  return http::HandlerPtr(
      std::make_shared<rateLimit>(std::move(next), std::move(name), std::move(*extract), limiter, std::move(logger)));
}

}  // namespace ombrix::drovane::middleware::ratelimit

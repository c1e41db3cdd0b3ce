/*
 * Limits requests with one token bucket per source. New turns the configured average, period and
 * burst into a rate in tokens per second and a longest delay; each request then has its source key
 * extracted, finds or creates the bucket for that key and reserves a token. The delay of that
 * reservation decides the outcome: pass at once, wait on a timer and pass, or give the token back
 * and answer 429. The buckets live in an expiring map shared by the requests of one handler.
 */
#include "engine/pkg/middlewares/ratelimiter/ratelimiter.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/ratelimiter/ratelimiter_internal.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/http/status.h"
#include "platform/ratelimit/token_bucket.h"
#include "platform/ttlmap/ttlmap.h"

namespace engine::middlewares::ratelimiter {

namespace http = platform::http;
using platform::ratelimit::TokenBucket;

namespace {

constexpr const char* kTypeName = "RateLimiterType";

class rateLimiter final : public http::Handler, public tracing::Tracable {
 public:
  rateLimiter(std::string name, double rate, int64_t burst, std::chrono::nanoseconds max_delay,
              platform::roundtrip::SourceExtractorPtr source_matcher, http::HandlerPtr next, Clocks clocks)
      : name_(std::move(name)),
        rate_(rate),
        burst_(burst),
        maxDelay_(max_delay),
        sourceMatcher_(std::move(source_matcher)),
        next_(std::move(next)),
        clocks_(std::move(clocks)),
        buckets_(kMaxSources, clocks_.unix_seconds ? clocks_.unix_seconds : &platform::ttlmap::SystemSeconds),
        ttl_seconds_(BucketLifetime(rate, burst, max_delay)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto ctx = middlewares::GetLoggerCtx(r.Ctx(), name_, kTypeName);
    auto logger = log::FromContext(ctx);
    // Without a key no bucket can be chosen, so a failed extraction ends in a 500 and takes no
    // token.
    auto source = sourceMatcher_->Extract(r);
    if (!source) {
      logger.Errorf("could not extract source of request: {}", source.error().What());
      co_await http::Error(w, source.error().What(), http::kStatusInternalServerError);
      co_return;
    }
    auto bucket = Bucket(source->key);
    auto res = bucket->Reserve();
    // A delay of exactly maxDelay_ is still waited out.
    if (res.delay > maxDelay_) {
      // The refused request must give its reservation back; otherwise each refusal would push the
      // source's next token further away, and a client that keeps retrying would never get
      // through.
      bucket->Cancel(res);
      co_await serveDelayError(ctx, w, r, res.delay);
      co_return;
    }
    if (res.delay > std::chrono::nanoseconds(0)) {
      // The wait suspends this coroutine and not its thread, so other requests go on meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, res.delay);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  // A bucket left alone this long has refilled completely, so dropping it and starting the
  // source with a new, full bucket changes nothing. Every use pushes the expiry on.
  static int64_t BucketLifetime(double rate, int64_t burst, std::chrono::nanoseconds max_delay) {
    // Rate 0 stands for no limit, so there is no refill time to divide out, and losing such a
    // bucket early changes nothing.
    if (rate <= 0) return 1;
    // The time to fill an empty bucket, plus the delay by which reservations may have run it into
    // debt. With 100/s, burst 50 and 5 ms this is 0.505 s, which becomes 1 when rounded up and 2
    // with the extra second that covers a clock counting whole seconds.
    double refill = static_cast<double>(burst) / rate + std::chrono::duration<double>(max_delay).count();
    return static_cast<int64_t>(std::ceil(refill)) + 1;
  }

  std::shared_ptr<TokenBucket> Bucket(const std::string& key) {
    // Read from the same clock the map was built with, so that now and found->expires can be
    // compared.
    int64_t now = clocks_.unix_seconds ? clocks_.unix_seconds() : platform::ttlmap::SystemSeconds();
    if (auto found = buckets_.Get(key)) {
      // At most once a second per source, so most requests take only the shared lock.
      if (found->expires < now + ttl_seconds_) buckets_.Set(key, found->value, ttl_seconds_);
      return found->value;
    }
    auto bucket = std::make_shared<TokenBucket>(rate_, burst_, clocks_.steady);
    buckets_.Set(key, bucket, ttl_seconds_);
    return bucket;
  }

  // Answers 429. The headers are set before WriteHeader, which sends them off with the status.
  static asio::awaitable<void> serveDelayError(const platform::core::Context& ctx, http::ResponseWriter& w,
                                               http::Request&, std::chrono::nanoseconds delay) {
    // Rounded to the nearest second, so 800ms gives "1" and 10ms gives "0"; X-Retry-In carries the
    // exact delay.
    w.Header().Set("Retry-After", fmt::format("{:.0f}", std::chrono::duration<double>(delay).count()));
    w.Header().Set("X-Retry-In", types::Duration(delay).String());
    w.WriteHeader(http::kStatusTooManyRequests);
    auto res = co_await w.Write(http::StatusText(http::kStatusTooManyRequests));
    // The status has already been written, so a failed body can only be logged.
    if (res.ec) log::FromContext(ctx).Errorf("could not serve 429: {}", res.ec.message());
  }

  const std::string name_;
  const double rate_;  // requests per second
  const int64_t burst_;
  const std::chrono::nanoseconds maxDelay_;
  const platform::roundtrip::SourceExtractorPtr sourceMatcher_;
  const http::HandlerPtr next_;
  // Must stay declared before buckets_, whose initialiser reads it: members are initialised in the
  // order of declaration.
  const Clocks clocks_;
  platform::ttlmap::TtlMap<std::shared_ptr<TokenBucket>> buckets_;
  const int64_t ttl_seconds_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             RateLimit config, std::string name) {
  return New(ctx, std::move(next), std::move(config), std::move(name), Clocks{});
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             RateLimit config, std::string name, Clocks clocks) {
  auto log_ctx = middlewares::GetLoggerCtx(ctx, name, kTypeName);
  log::FromContext(log_ctx).Debug("Creating middleware");

  std::optional<SourceCriterion> criterion = config.SourceCriterion;
  if (IsUnset(criterion)) criterion = SourceCriterion{.IPStrategy = IPStrategy{}};
  auto extractor = GetSourceExtractor(log_ctx, criterion);
  if (!extractor) return platform::core::Failure(extractor.error());

  double rate = 0;
  std::chrono::nanoseconds max_delay{0};
  // An average below 1 leaves rate and max_delay at 0, which lets every request through.
  if (config.Average >= 1) {
    int64_t period = config.Period.Nanoseconds();
    if (period == 0) period = 1'000'000'000;
    // An average of 6 with a period of one minute gives 0.1 per second.
    rate = static_cast<double>(config.Average * 1'000'000'000) / static_cast<double>(period);
    if (rate < 1) {
      max_delay = std::chrono::milliseconds(500);
    } else {
      // Half the time between two tokens, with the rate cut to a whole number: 100/s gives 5 ms
      // and 1/s gives 500 ms, the fixed value used for slower rates. The rate is at least 1 here,
      // so the divisor is never 0.
      max_delay = std::chrono::nanoseconds(1'000'000'000 / (2 * static_cast<int64_t>(rate)));
    }
  }
  int64_t burst = config.Burst < 1 ? 1 : config.Burst;
  return std::make_shared<rateLimiter>(std::move(name), rate, burst, max_delay, std::move(*extractor), std::move(next),
                                       std::move(clocks));
}

}  // namespace engine::middlewares::ratelimiter

/*
 * Passes requests on while recording the status and duration of their answers, and switches to the
 * fallback once the condition holds over those statistics. ServeHTTP asks ActivateFallback first;
 * for a request passed on, it calls Stats::Record and then CheckAndSet, so the condition sees the
 * answer just given. There is no timer: the tripped and recovering periods end when a request
 * arrives after them. Breaker state and statistics have separate locks, and where both are held
 * the breaker's is taken first.
 */
#include "platform/roundtrip/cbreaker.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/http/status.h"
#include "platform/roundtrip/breaker_expression.h"

namespace platform::roundtrip {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Rolling answer statistics, under their own lock.
class Stats final : public BreakerMetrics {
 public:
  // Counters cover ten buckets of one second. Latencies are kept in microseconds, up to
  // 3,600,000,000 or one hour, in six histograms of ten seconds each, which gives the last minute.
  explicit Stats(memmetrics::Clock clock)
      : clock_(clock),
        total_(10, 1s, clock),
        net_errors_(10, 1s, clock),
        latency_(1, 3'600'000'000, 2, 6, 10s, clock) {}

  void Record(int code, std::chrono::nanoseconds took) {
    std::lock_guard lock(mu_);
    total_.Inc(1);
    if (code == http::kStatusBadGateway || code == http::kStatusGatewayTimeout) net_errors_.Inc(1);
    // A counter is built only for a status not seen since the last Reset; otherwise the existing
    // one is incremented.
    codes_.try_emplace(code, 10, 1s, clock_).first->second.Inc(1);
    latency_.Record(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  }

  void Reset() {
    std::lock_guard lock(mu_);
    total_.Reset();
    net_errors_.Reset();
    codes_.clear();
    latency_.Reset();
  }

  double NetworkErrorRatio() const override {
    std::lock_guard lock(mu_);
    int64_t all = total_.Count();
    if (all == 0) return 0;
    return static_cast<double>(net_errors_.Count()) / static_cast<double>(all);
  }

  // The two ranges are independent and may overlap, so a code can count in both. With 30 answers
  // of 500 and 70 of 200, (500, 600, 0, 600) gives 30 / 100 = 0.3.
  double ResponseCodeRatio(int64_t a, int64_t b, int64_t c, int64_t d) const override {
    std::lock_guard lock(mu_);
    int64_t num = 0, den = 0;
    for (const auto& [code, counter] : codes_) {
      int64_t n = counter.Count();
      if (code >= a && code < b) num += n;
      if (code >= c && code < d) den += n;
    }
    if (den == 0) return 0;
    return static_cast<double>(num) / static_cast<double>(den);
  }

  int64_t LatencyAtQuantileMS(double quantile) const override {
    std::lock_guard lock(mu_);
    // Microseconds become whole milliseconds by integer division, so 1,999 gives 1 and anything
    // under a millisecond gives 0.
    return latency_.Merged().ValueAtQuantile(quantile) / 1000;
  }

 private:
  memmetrics::Clock clock_;
  mutable std::mutex mu_;
  memmetrics::RollingCounter total_;
  memmetrics::RollingCounter net_errors_;
  std::map<int, memmetrics::RollingCounter> codes_;
  memmetrics::RollingHistogram latency_;
};

// Passes everything through and remembers the status.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // Only the first status is kept for the statistics, while each call is still passed on to the
    // real writer.
    if (code_ == 0) code_ = code;
    w_.WriteHeader(code);
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    if (code_ == 0) code_ = http::kStatusOK;
    return w_.Write(data);
  }
  asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
  core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }
  int Code() const { return code_ == 0 ? http::kStatusOK : code_; }

 private:
  http::ResponseWriter& w_;
  int code_ = 0;
};

class CircuitBreaker final : public http::Handler {
 public:
  CircuitBreaker(http::HandlerPtr next, BreakerCondition condition, CircuitBreakerOptions o)
      : next_(std::move(next)), condition_(std::move(condition)), o_(std::move(o)), stats_(o_.clock) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (ActivateFallback()) {
      co_await o_.fallback->ServeHTTP(w, r);
      co_return;
    }
    TimePoint start = o_.clock();
    StatusRecorder rec(w);
    co_await next_->ServeHTTP(rec, r);
    // Only answers of the next handler are counted; those of the fallback return earlier and can't
    // affect the condition.
    stats_.Record(rec.Code(), o_.clock() - start);
    CheckAndSet();
  }

 private:
  enum class State { kStandby, kTripped, kRecovering };

  // True when this request gets the fallback.
  bool ActivateFallback() {
    {
      // In the normal state requests need only the shared lock and don't hold each other up. The
      // state is examined again under the exclusive lock, since another request may have changed
      // it in between.
      std::shared_lock lock(mu_);
      if (state_ == State::kStandby) return false;
    }
    std::unique_lock lock(mu_);
    TimePoint now = o_.clock();
    switch (state_) {
      case State::kStandby:
        return false;
      case State::kTripped:
        if (now < until_) return true;
        // The first request after the tripped period starts the recovery and falls through to be
        // judged by it. With no time elapsed the target is 0, so this request still gets the
        // fallback.
        state_ = State::kRecovering;
        until_ = now + o_.recovery_period;
        recovery_start_ = now;
        allowed_ = denied_ = 0;
        [[fallthrough]];
      case State::kRecovering: {
        if (now >= until_) {
          state_ = State::kStandby;
          return false;
        }
        double elapsed = std::chrono::duration<double>(now - recovery_start_).count();
        // The share to let through grows linearly from 0 to one half over the recovery period,
        // after which the breaker returns to standby and lets everything through.
        double target = 0.5 * elapsed / std::chrono::duration<double>(o_.recovery_period).count();
        // This is the share if the present request were allowed. Halfway through, the target is
        // 0.25: after 0 allowed and 3 denied, 1/4 is not below it and the request is denied; after
        // the fourth denial 1/5 is, and the next one passes.
        double share = static_cast<double>(allowed_ + 1) / static_cast<double>(allowed_ + 1 + denied_);
        if (share < target) {
          ++allowed_;
          return false;
        }
        ++denied_;
        return true;
      }
    }
    return false;
  }

  void CheckAndSet() {
    std::unique_lock lock(mu_);
    TimePoint now = o_.clock();
    // The condition is evaluated at most once per check_period, however many requests finish.
    // next_check_ starts at the minimum, so the first finished request is checked.
    if (now < next_check_) return;
    next_check_ = now + o_.check_period;
    // Requests sent before the trip may finish during it; they must not extend until_. During
    // recovery the check goes on, so the breaker can trip again.
    if (state_ == State::kTripped) return;
    if (!condition_.Holds(stats_)) return;
    state_ = State::kTripped;
    until_ = now + o_.tripped_period;
    // Clears the answers that caused the trip, so that the first check in recovery doesn't trip
    // the breaker again because of them.
    stats_.Reset();
  }

  const http::HandlerPtr next_;
  const BreakerCondition condition_;
  const CircuitBreakerOptions o_;
  Stats stats_;

  std::shared_mutex mu_;
  State state_ = State::kStandby;
  TimePoint until_{};
  TimePoint recovery_start_{};
  TimePoint next_check_ = TimePoint::min();
  int64_t allowed_ = 0;
  int64_t denied_ = 0;
};

}  // namespace

core::Result<http::HandlerPtr> NewCircuitBreaker(http::HandlerPtr next, std::string_view expression,
                                                 CircuitBreakerOptions options) {
  auto condition = BreakerCondition::Parse(expression);
  if (!condition) return core::Failure(condition.error());
  if (!options.fallback) return core::Failf("circuit breaker: missing fallback handler");
  // Must be set before construction, as CircuitBreaker and its Stats both use this clock without
  // testing it.
  if (!options.clock) options.clock = memmetrics::SteadyClock();
  return std::make_shared<CircuitBreaker>(std::move(next), std::move(*condition), std::move(options));
}

}  // namespace platform::roundtrip

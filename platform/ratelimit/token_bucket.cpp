#include "platform/ratelimit/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace platform::ratelimit {

TokenBucket::TokenBucket(double rate, int64_t burst, Clock clock)
    : interval_ns_(rate > 0 ? std::llround(1e9 / rate) : 0),
      burst_(std::max<int64_t>(burst, 1)),
      clock_(std::move(clock)) {}

int64_t TokenBucket::Now() const {
  auto t = clock_ ? clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Kept as the time the bucket is full again (generic cell rate): taking a token moves that
// time one interval on, and a token is available once at most `burst` intervals remain.
TokenBucket::Reservation TokenBucket::Reserve() {
  int64_t now = Now();
  if (interval_ns_ == 0) return Reservation{std::chrono::nanoseconds(0), now};
  std::lock_guard lock(mu_);
  int64_t full_at = std::max(full_at_, now) + interval_ns_;
  int64_t available_at = full_at - burst_ * interval_ns_;
  int64_t delay = std::max<int64_t>(available_at - now, 0);
  full_at_ = full_at;
  return Reservation{std::chrono::nanoseconds(delay), now + delay};
}

void TokenBucket::Cancel(const Reservation& r) {
  if (interval_ns_ == 0) return;
  int64_t now = Now();
  if (r.act_at < now) return;
  std::lock_guard lock(mu_);
  full_at_ = std::max(full_at_ - interval_ns_, now);
}

}  // namespace platform::ratelimit

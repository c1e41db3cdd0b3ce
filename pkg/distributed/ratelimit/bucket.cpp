/*
 * Checks rates and keeps a token count with the time of its last refill. No timer runs: Consume
 * works out the refill from the time it is given. Nothing here locks, so the owner must let only
 * one call in at a time.
 */
#include "pkg/distributed/ratelimit/bucket.h"

#include <algorithm>

#include "engine/pkg/types/duration.h"

namespace ombrix::distributed::ratelimit {

using platform::core::Failf;

platform::core::Status ValidateRate(const Rate& rate) {
  if (rate.period < Nanos(1)) return Failf("invalid period: {}", engine::types::Duration(rate.period).String());
  if (rate.average < 1) return Failf("invalid average: {}", rate.average);
  if (rate.burst < 1) return Failf("invalid burst: {}", rate.burst);
  return {};
}

BucketSet::BucketSet(const Rate& rate, Nanos now)
    : rate_(rate), perToken_(rate.period / rate.average), tokens_(rate.burst), lastRefill_(now) {}

platform::core::Result<BucketSet> BucketSet::New(const Rate& rate, Nanos now) {
  if (auto st = ValidateRate(rate); !st) return platform::core::Failure(st.error());
  return BucketSet(rate, now);
}

platform::core::Status BucketSet::Update(const Rate& rate, Nanos now) {
  if (auto st = ValidateRate(rate); !st) return st;
  if (rate.period != rate_.period) {
    *this = BucketSet(rate, now);
    return {};
  }
  rate_ = rate;
  perToken_ = rate.period / rate.average;
  tokens_ = std::min(tokens_, rate.burst);
  return {};
}

Nanos BucketSet::Consume(Nanos now) {
  // perToken_ is rounded down and can be 0, which must not reach the division. A clock that steps
  // back adds nothing.
  if (perToken_ > Nanos(0) && now > lastRefill_) {
    std::int64_t gained = (now - lastRefill_) / perToken_;
    if (gained >= 1) {
      tokens_ = std::min(rate_.burst, tokens_ + gained);
      // Moved only on a gain; moving it on every call would let frequent callers restart the wait
      // forever.
      lastRefill_ = now;
    }
  }
  if (tokens_ > 0) {
    --tokens_;
    return Nanos(0);
  }
  // At least 1 ns, because 0 means that a token was taken.
  return std::max(perToken_, Nanos(1));
}

}  // namespace ombrix::distributed::ratelimit

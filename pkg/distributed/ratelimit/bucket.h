// A token-bucket set for one source: one bucket per rate. A bucket holds at most `burst`
// tokens and starts full; it gains one whole token per period/average, and a refill that adds
// tokens restarts the count from the present moment.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/core/result.h"

namespace ombrix::distributed::ratelimit {

using Nanos = std::chrono::nanoseconds;

struct Rate {
  Nanos period{};
  std::int64_t average = 0;
  std::int64_t burst = 0;
};

class BucketSet {
 public:
  // Refuses a period, average or burst below 1.
  static platform::core::Result<BucketSet> New(const Rate& rate, Nanos now);

  // Same period: keeps the tokens (lowered to the new burst). Another period: a new full
  // bucket. Refuses what New refuses.
  platform::core::Status Update(const Rate& rate, Nanos now);
  // Takes one token: 0, or the wait until the next token when the bucket is empty.
  Nanos Consume(Nanos now);
  Nanos Period() const { return rate_.period; }

 private:
  BucketSet(const Rate& rate, Nanos now);
  Rate rate_;
  Nanos perToken_{};
  std::int64_t tokens_ = 0;
  Nanos lastRefill_{};
};

platform::core::Status ValidateRate(const Rate& rate);

}  // namespace ombrix::distributed::ratelimit

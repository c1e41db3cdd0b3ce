/*
 * Drives TokenBucket with a hand-moved clock, so the expected delays are exact and no test sleeps.
 * The table test replays steps against a fresh bucket per case: move the clock, reserve, compare
 * the delay, and perhaps cancel. The last test covers a cancellation that comes too late.
 */
#include "platform/ratelimit/token_bucket.h"

#include <gtest/gtest.h>

namespace platform::ratelimit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct FakeClock {
  // Fn captures this object by address, so the clock must outlive the bucket and stay where it is;
  // changing now is seen by the next Reserve.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Clock Fn() {
    return [this] { return now; };
  }
};

TEST(TokenBucketTest, DelaysFollowTheRate) {
  struct Step {
    // The clock moves by this much before the reservation, counted from the previous step and not
    // from the start of the case.
    nanoseconds advance;
    nanoseconds want_delay;
    bool cancel;
  };
  struct Case {
    std::string name;
    double rate;
    int64_t burst;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"100/s, two at once", 100, 1, {{0s, 0s, false}, {0s, 10ms, false}}},
      {"1/s, second after 0.6s", 1, 1, {{0s, 0s, false}, {600ms, 400ms, false}}},
      {"1/s, second after 0.2s", 1, 1, {{0s, 0s, false}, {200ms, 800ms, false}}},
      {"0.1/s", 0.1, 1, {{0s, 0s, false}, {9600ms, 400ms, false}, {0s, 10400ms, false}}},
      {"burst 5",
       10,
       5,
       {{0s, 0s, false}, {0s, 0s, false}, {0s, 0s, false}, {0s, 0s, false}, {0s, 0s, false}, {0s, 100ms, false}}},
      {"refills up to the burst only", 10, 2, {{0s, 0s, false}, {10s, 0s, false}, {0s, 0s, false}, {0s, 100ms, false}}},
      {"a cancelled reservation gives its token back",
       1,
       1,
       {{0s, 0s, false}, {200ms, 800ms, true}, {100ms, 700ms, false}}},
      {"rate 0 lets everything through", 0, 1, {{0s, 0s, false}, {0s, 0s, false}, {0s, 0s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TokenBucket bucket(c.rate, c.burst, clock.Fn());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock.now += c.steps[i].advance;
      auto r = bucket.Reserve();
      EXPECT_EQ(r.delay, c.steps[i].want_delay);
      // Cancelling moves the full time back one interval. At 1/s the reservation at 0.2s is
      // undone, so the one at 0.3s waits 700ms; without the cancel it would wait 1.7s.
      if (c.steps[i].cancel) bucket.Cancel(r);
    }
  }
}

TEST(TokenBucketTest, CancelNeverOverfillsAndIgnoresPastReservations) {
  FakeClock clock;
  TokenBucket bucket(1, 1, clock.Fn());
  auto first = bucket.Reserve();  // granted now
  clock.now += 5s;
  bucket.Cancel(first);  // its time has passed: nothing given back
  EXPECT_EQ(bucket.Reserve().delay, 0s);
  EXPECT_EQ(bucket.Reserve().delay, 1s);
}

}  // namespace
}  // namespace platform::ratelimit

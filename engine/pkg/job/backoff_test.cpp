/*
 * Checks growth, restart and the upper limit of the job back-off on a hand-moved clock, so no test
 * sleeps.
 */
#include "engine/pkg/job/backoff.h"

#include <gtest/gtest.h>

namespace engine::job {
namespace {

using namespace std::chrono_literals;
using platform::backoff::Duration;
using platform::backoff::ExponentialBackOff;

// A clock the test moves by hand.
struct FakeClock {
  // Shared with the closure from fn(), so Advance is still seen after the back-off has taken its
  // copy.
  std::shared_ptr<platform::backoff::Clock::time_point> now = std::make_shared<platform::backoff::Clock::time_point>();
  ExponentialBackOff::ClockFn fn() const {
    return [now = now] { return *now; };
  }
  void Advance(Duration d) { *now += d; }
};

TEST(JobBackOffTest, GrowsUpToTheMaximumAndNeverStops) {
  FakeClock clock;
  BackOff b(ExponentialBackOff({}, clock.fn()));
  Duration expected = 500ms;
  for (int i = 0; i < 20; ++i) {
    Duration got = b.NextBackOff();
    ASSERT_NE(got, platform::backoff::kStop);
    // Each wait may stray by half its interval: the third, around 1125ms, lies between 562.5ms and
    // 1687.5ms. The clock stands still, so no restart interferes.
    EXPECT_GE(got, expected / 2) << i;
    EXPECT_LE(got, expected * 3 / 2) << i;
    expected = std::min<Duration>(Duration(static_cast<Duration::rep>(expected.count() * 1.5)), 60s);
  }
}

TEST(JobBackOffTest, AJobThatRanLongRestartsFromTheInitialInterval) {
  FakeClock clock;
  BackOff b(ExponentialBackOff({}, clock.fn()));
  for (int i = 0; i < 10; ++i) b.NextBackOff();  // interval grown well past 500ms
  // Just past the 30s default of MinJobInterval, so the next wait is 500ms give or take half.
  clock.Advance(31s);
  Duration got = b.NextBackOff();
  EXPECT_GE(got, 250ms);
  EXPECT_LE(got, 750ms);
}

TEST(JobBackOffTest, MaximumIntervalIsKept) {
  FakeClock clock;
  BackOff b(ExponentialBackOff({}, clock.fn()));
  Duration last{};
  for (int i = 0; i < 30; ++i) last = b.NextBackOff();
  // Half below and half above the 60s maximum.
  EXPECT_GE(last, 30s);
  EXPECT_LE(last, 90s);
}

}  // namespace
}  // namespace engine::job

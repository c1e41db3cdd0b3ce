/*
 * Checks the rolling window and the histogram's precision by moving a hand-set clock, so no test
 * waits for real time.
 */
#include "platform/memmetrics/memmetrics.h"

#include <gtest/gtest.h>

namespace platform::memmetrics {
namespace {

using namespace std::chrono_literals;

// Fn captures `this`, so the clock must outlive the statistics that use it and stay in place.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Clock Fn() {
    return [this] { return now; };
  }
};

TEST(RollingCounterTest, CountsTheLastBucketsOnly) {
  FakeClock clock;
  RollingCounter c(10, 1s, clock.Fn());
  c.Inc(2);
  clock.now += 5s;
  c.Inc(3);
  EXPECT_EQ(c.Count(), 5);
  // Ten ticks on, the first stamp equals `oldest` and is excluded.
  clock.now += 5s;  // the first second has left the window
  EXPECT_EQ(c.Count(), 3);
  clock.now += 20s;
  EXPECT_EQ(c.Count(), 0);
  c.Inc(1);
  EXPECT_EQ(c.Count(), 1);
  c.Reset();
  EXPECT_EQ(c.Count(), 0);
}

TEST(HistogramTest, QuantilesWithTwoSignificantDigits) {
  Histogram h(1, 3'600'000'000, 2);
  EXPECT_EQ(h.ValueAtQuantile(50), 0);
  for (int64_t v = 1; v <= 100; ++v) h.Record(v * 1000);  // 1 ms .. 100 ms
  struct Case {
    double q;
    int64_t want;
  };
  for (auto [q, want] : std::vector<Case>{{50, 50'000}, {90, 90'000}, {100, 100'000}, {150, 100'000}}) {
    SCOPED_TRACE(q);
    // The answer is the top of a slot: 50,000 falls in 49,920 to 50,175, so the result may exceed
    // the recorded value.
    int64_t got = h.ValueAtQuantile(q);
    EXPECT_GE(got, want);
    EXPECT_LE(got, want + want / 100);  // within the precision
  }
  h.Record(int64_t{10} * 3'600'000'000);  // clamped to the highest value
  EXPECT_EQ(h.ValueAtQuantile(100), 3'600'000'000);
}

TEST(RollingHistogramTest, ForgetsOldBuckets) {
  FakeClock clock;
  RollingHistogram h(1, 3'600'000'000, 2, 6, 10s, clock.Fn());
  h.Record(500'000);
  clock.now += 30s;
  h.Record(1'000);
  EXPECT_EQ(h.Merged().TotalCount(), 2);
  EXPECT_GE(h.Merged().ValueAtQuantile(100), 500'000);
  // 65 seconds after the start is tick 6 of the window, leaving ticks 1 to 6; the second record is
  // at tick 3.
  clock.now += 35s;  // the first record is more than a minute old
  EXPECT_EQ(h.Merged().TotalCount(), 1);
  EXPECT_LE(h.Merged().ValueAtQuantile(100), 1'010);
}

}  // namespace
}  // namespace platform::memmetrics

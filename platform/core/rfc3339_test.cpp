/*
 * Checks FormatRFC3339 with and without a fraction, on whole seconds, on trimmed and full-length
 * fractions and at the epoch.
 */
#include "platform/core/rfc3339.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(FormatRFC3339, TrimsTheFractionOrLeavesItOut) {
  using namespace std::chrono;
  const auto second = sys_days(year{2024} / 5 / 1) + hours(10) + minutes(2) + seconds(3);
  struct Case {
    // The one-nanosecond case converts to this type only where system_clock counts in nanoseconds,
    // as in libstdc++.
    system_clock::time_point t;
    bool fraction;
    std::string want;
  };
  const Case cases[] = {
      {second, true, "2024-05-01T10:02:03Z"},
      {second + milliseconds(120), true, "2024-05-01T10:02:03.12Z"},
      {second + nanoseconds(1), true, "2024-05-01T10:02:03.000000001Z"},
      {second + milliseconds(120), false, "2024-05-01T10:02:03Z"},
      {sys_days(year{1970} / 1 / 1), true, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.fraction), c.want);
}

}  // namespace
}  // namespace platform::core

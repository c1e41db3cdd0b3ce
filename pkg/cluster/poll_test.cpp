/*
 * Drives Poll with operations that count their attempts, and checks how many were made and whose
 * error came back. The cases depend on real time, so they allow a range of attempts where the
 * scheduler can shift a wake-up. Cancelled and already ended contexts have tests of their own.
 */
#include "pkg/cluster/poll.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix::cluster {
namespace {

using namespace std::chrono_literals;
using platform::core::Context;
using platform::core::Failf;
using platform::core::Status;

TEST(Poll, EndsAtTheFirstSuccessOrWithTheRightError) {
  struct Case {
    std::string name;
    int succeedAt;  // attempt number that succeeds; 0: never
    std::chrono::milliseconds limit;
    bool stopShort;
    std::string error;  // empty: success; "last": the last attempt's own error
    int minAttempts, maxAttempts;
  };
  // With a 50 ms interval and a 130 ms limit, attempts fall at about 0, 50 and 100 ms. The third
  // leaves 30 ms: a plain poll waits into the deadline, while one that stops short returns the
  // third attempt's error.
  const Case cases[] = {
      {"first attempt at once", 1, 1000ms, false, "", 1, 1},
      {"third attempt", 3, 1000ms, false, "", 3, 3},
      {"deadline during a wait", 0, 130ms, false, "context deadline exceeded", 2, 4},
      // Two or three attempts: a late wake-up on a busy machine may end a wait at the deadline.
      {"too little time left for another wait", 0, 130ms, true, "last", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = platform::core::WithTimeout(Context(), c.limit);
    int attempts = 0;
    auto st = Poll(ctx,
                   [&]() -> Status {
                     ++attempts;
                     if (attempts == c.succeedAt) return {};
                     return Failf("attempt {} failed", attempts);
                   },
                   {.interval = 50ms, .stop_short_of_deadline = c.stopShort});
    EXPECT_GE(attempts, c.minAttempts);
    EXPECT_LE(attempts, c.maxAttempts);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      // "last" is compared with the final count, so the error of an earlier attempt would not
      // pass.
      EXPECT_EQ(st.error().What(), c.error == "last" ? fmt::format("attempt {} failed", attempts) : c.error);
    }
  }
}

TEST(Poll, ACancelDuringAWaitIsTheContextsErrorAlsoWhenStoppingShort) {
  auto [ctx, cancel] = platform::core::WithCancel(Context());
  std::thread canceller([&] {
    // At 80 ms the poll is normally in its second wait, between the attempts at 50 and 100 ms.
    // Without a deadline, stopping short changes nothing.
    std::this_thread::sleep_for(80ms);
    cancel();
  });
  auto st = Poll(ctx, [&]() -> Status { return Failf("attempt failed"); },
                 {.interval = 50ms, .stop_short_of_deadline = true});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "context canceled");
}

TEST(Poll, AnEndedContextGetsTheAttemptsOwnError) {
  auto [ctx, cancel] = platform::core::WithCancel(Context());
  cancel();
  int attempts = 0;
  // The operation runs before the context is looked at, so even an ended context gets one attempt,
  // and the one-second default interval is not waited out.
  auto st = Poll(ctx, [&]() -> Status { return Failf("attempt {} failed", ++attempts); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "attempt 1 failed");
}

}  // namespace
}  // namespace ombrix::cluster

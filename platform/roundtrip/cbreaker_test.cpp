/*
 * Drives a circuit breaker through its handler with a clock the tests set by hand, so trips,
 * recovery and check spacing depend on how far a test moves the time. The status tells who
 * answered: 503 comes from the fallback, other codes from the upstream. Most tests share Fixture;
 * the latency test builds its own handlers because its upstream has to move the clock while it
 * answers.
 */
#include "platform/roundtrip/cbreaker.h"

#include <gtest/gtest.h>

#include "platform/roundtrip/roundtrip_testing.h"

namespace platform::roundtrip {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

// The upstream and clock lambdas keep `this`, so a Fixture must stay where it was built and
// outlive its handler. Copying or moving it would leave them reading the old object.
struct Fixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  int upstream_code = 502;
  int upstream_calls = 0;
  http::HandlerPtr handler;

  explicit Fixture(std::string_view expr) {
    auto next = testing::Handler([this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      ++upstream_calls;
      w.WriteHeader(upstream_code);
      co_await w.Write("upstream");
    });
    auto fallback = testing::Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      w.WriteHeader(503);
      co_await w.Write("Service Unavailable");
    });
    auto cb = NewCircuitBreaker(next, expr, {.fallback = fallback, .clock = [this] { return now; }});
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(cb) << cb.error().What();
    handler = *cb;
  }

  int Serve() {
    Recorder w;
    auto r = testing::NewRequest("GET");
    testing::RunSync(handler->ServeHTTP(w, r));
    return w.code;
  }
};

TEST(CircuitBreakerTest, TripsRecoversAndReturnsToStandby) {
  Fixture f("NetworkErrorRatio() > 0.5");
  EXPECT_EQ(f.Serve(), 502);  // the first answer is checked at once and trips
  f.upstream_code = 200;
  for (int i = 0; i < 5; ++i) {
    f.now += 1s;
    EXPECT_EQ(f.Serve(), 503);
  }
  EXPECT_EQ(f.upstream_calls, 1);

  // Five steps of 1 s plus these 5 s make 10 s since the trip, the default tripped period.
  f.now += 5s;  // tripped period over: recovering, the first request still gets the fallback
  EXPECT_EQ(f.Serve(), 503);
  int passed = 0, total = 0;
  // 90 steps of 100 ms cover 9 s, which stays inside the 10 s recovery period.
  for (int i = 0; i < 90; ++i) {
    f.now += 100ms;
    passed += f.Serve() == 200;
    ++total;
  }
  // The share that passes grows towards one half.
  EXPECT_GT(passed, 0);
  EXPECT_LT(passed, total / 2 + 1);

  // 9 s + 2 s = 11 s since recovery began.
  f.now += 2s;  // recovery period over
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Serve(), 200);
}

TEST(CircuitBreakerTest, RatioBelowTheThresholdKeepsPassing) {
  Fixture f("NetworkErrorRatio() > 0.5");
  f.upstream_code = 200;
  EXPECT_EQ(f.Serve(), 200);
  // Longer than the 100 ms check period, so the next answer is checked as well.
  f.now += 200ms;
  f.upstream_code = 502;
  EXPECT_EQ(f.Serve(), 502);  // 1 of 2: not above one half
  f.now += 200ms;
  f.upstream_code = 200;
  EXPECT_EQ(f.Serve(), 200);
}

TEST(CircuitBreakerTest, ChecksAtMostEvery100ms) {
  Fixture f("ResponseCodeRatio(500, 600, 0, 600) > 0.25");
  f.upstream_code = 200;
  EXPECT_EQ(f.Serve(), 200);  // checked: 0 of 1
  f.upstream_code = 500;
  EXPECT_EQ(f.Serve(), 500);  // not checked: within 100 ms of the last check
  // Two of three answers are now 500, far above 0.25, yet no check has run to see it.
  EXPECT_EQ(f.Serve(), 500);
  f.now += 100ms;
  // The ratio is 3 of 4. The request that causes the trip still gets its upstream answer; the next
  // one is the first to see the fallback.
  EXPECT_EQ(f.Serve(), 500);  // checked: trips
  EXPECT_EQ(f.Serve(), 503);
}

TEST(CircuitBreakerTest, NeverTripsAboveOne) {
  // With nothing but 502 answers the ratio is exactly 1.0, which is not greater than 1.0.
  Fixture f("NetworkErrorRatio() > 1.0");
  for (int i = 0; i < 5; ++i) {
    f.now += 200ms;
    EXPECT_EQ(f.Serve(), 502);
  }
}

TEST(CircuitBreakerTest, LatencyCondition) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  auto slow = testing::Handler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    now += 300ms;  // the answer takes 300 ms by the breaker's clock
    co_await w.Write("slow");
  });
  auto fallback = testing::Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(503);
    co_return;
  });
  auto cb =
      NewCircuitBreaker(slow, "LatencyAtQuantileMS(50.0) > 250", {.fallback = fallback, .clock = [&] { return now; }});
  ASSERT_TRUE(cb);
  Recorder w1, w2;
  auto r = testing::NewRequest("GET");
  testing::RunSync((*cb)->ServeHTTP(w1, r));
  // The first answer measured 300 ms, above 250, so the check after it tripped the breaker.
  testing::RunSync((*cb)->ServeHTTP(w2, r));
  EXPECT_EQ(w1.code, 200);
  EXPECT_EQ(w2.code, 503);
}

}  // namespace
}  // namespace platform::roundtrip

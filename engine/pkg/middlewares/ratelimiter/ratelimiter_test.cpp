/*
 * Tests the limiter's decisions on clocks moved by hand, so that the delays in the 429 answers
 * come out exact. Most tests build a limiter through the New that takes Clocks, send requests with
 * Serve and compare the status and the two retry headers. The steady clock drives the refilling of
 * tokens and the unix clock the expiry of buckets, and a test moves each on its own. The
 * construction test uses the public New, since it sends no requests.
 */
#include "engine/pkg/middlewares/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/ratelimiter/ratelimiter_internal.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::ratelimiter {
namespace {

using namespace std::chrono_literals;
using testutil::Recorder;
using testutil::RecordingHandler;
using testutil::RunSync;

// Two independent clocks that stand still until a test moves them. The functions from Get() hold
// this object's address, so it must outlive the limiter; the tests declare it first.
struct FakeClocks {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  int64_t unix_now = 1'700'000'000;
  Clocks Get() {
    return Clocks{.steady = [this] { return now; }, .unix_seconds = [this] { return unix_now; }};
  }
};

struct Answer {
  int code;
  std::string retry_after;
  std::string retry_in;
};

// Sends one GET and returns the status with the retry headers, which are empty when the request
// passed. Calls that leave remote at its default come from one address and so share a bucket.
Answer Serve(const platform::http::HandlerPtr& h, std::string remote = "192.0.2.1:1234", std::string header = {}) {
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  r.remote_addr = std::move(remote);
  if (!header.empty()) r.header.Set("X-Client", header);
  RunSync(h->ServeHTTP(w, r));
  return {w.code, std::string(w.sent_header.Get("Retry-After")), std::string(w.sent_header.Get("X-Retry-In"))};
}

// Each step moves the steady clock and then sends one request from the same source. The unix clock
// stands still, so no bucket expires between steps.
TEST(RateLimiterTest, RefusesOrHoldsBackByDelay) {
  struct Step {
    std::chrono::nanoseconds advance;
    Answer want;
  };
  struct Case {
    std::string name;
    RateLimit config;
    std::vector<Step> steps;
  };
  // In "6 per minute" a token takes 10 s. After 9 s one more second is missing, over the 0.5 s
  // limit, so the request is refused; 0.6 s later only 0.4 s is missing and the request is held
  // back, then passed. That last step also shows that the refusal gave its token back.
  const std::vector<Case> cases = {
      {"100/s: the second at once waits 10ms > 5ms",
       {.Average = 100, .Period = 1s, .Burst = 1},
       {{0s, {200, "", ""}}, {0s, {429, "0", "10ms"}}}},
      {"1/s: second after 0.2s waits 0.8s > 0.5s",
       {.Average = 1, .Period = 1s, .Burst = 1},
       {{0s, {200, "", ""}}, {200ms, {429, "1", "800ms"}}}},
      {"1/s: second after 0.6s is held back 0.4s",
       {.Average = 1, .Period = 1s, .Burst = 1},
       {{0s, {200, "", ""}}, {600ms, {200, "", ""}}}},
      {"6 per minute",
       {.Average = 6, .Period = 1min, .Burst = 1},
       {{0s, {200, "", ""}}, {9s, {429, "1", "1s"}}, {600ms, {200, "", ""}}}},
      {"burst 5",
       {.Average = 10, .Period = 1s, .Burst = 5},
       {{0s, {200, "", ""}},
        {0s, {200, "", ""}},
        {0s, {200, "", ""}},
        {0s, {200, "", ""}},
        {0s, {200, "", ""}},
        {0s, {429, "0", "100ms"}}}},
      {"period 0 counts as 1s",
       {.Average = 10, .Period = 0s, .Burst = 1},
       {{0s, {200, "", ""}}, {0s, {429, "0", "100ms"}}}},
      {"burst 0 acts as 1",
       {.Average = 10, .Period = 1s, .Burst = 0},
       {{0s, {200, "", ""}}, {0s, {429, "0", "100ms"}}}},
      {"average 0 lets everything through",
       {.Average = 0, .Period = 1s, .Burst = 1},
       {{0s, {200, "", ""}}, {0s, {200, "", ""}}, {0s, {200, "", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh clocks and a fresh limiter, so no case inherits the buckets of another.
    FakeClocks clocks;
    auto h = New({}, std::make_shared<RecordingHandler>(), c.config, "rl@file", clocks.Get());
    ASSERT_TRUE(h) << h.error().What();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      clocks.now += c.steps[i].advance;
      // Only the token arithmetic uses the fake clock. The timer of a held-back request runs in
      // real time, so such a step really takes its 0.4 s.
      Answer got = Serve(*h);
      EXPECT_EQ(got.code, c.steps[i].want.code);
      EXPECT_EQ(got.retry_after, c.steps[i].want.retry_after);
      EXPECT_EQ(got.retry_in, c.steps[i].want.retry_in);
    }
  }
}

TEST(RateLimiterTest, RefusalBody) {
  FakeClocks clocks;
  auto h =
      New({}, std::make_shared<RecordingHandler>(), {.Average = 1, .Period = 1s, .Burst = 1}, "rl@file", clocks.Get());
  // Uses up the only token, so that the request below is refused.
  Serve(*h);
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body, "Too Many Requests");
}

// The clocks never move here, so the second request to reach a bucket of one token is refused and
// a 200 means a bucket not used before.
TEST(RateLimiterTest, SourcesAreKeptApart) {
  FakeClocks clocks;
  RateLimit by_ip{.Average = 1, .Period = 1s, .Burst = 1};
  auto h = New({}, std::make_shared<RecordingHandler>(), by_ip, "rl@file", clocks.Get());
  EXPECT_EQ(Serve(*h, "10.0.0.1:1000").code, 200);
  EXPECT_EQ(Serve(*h, "10.0.0.1:2000").code, 429);  // same address, other port
  EXPECT_EQ(Serve(*h, "10.0.0.2:1000").code, 200);

  RateLimit by_header = by_ip;
  by_header.SourceCriterion = SourceCriterion{.RequestHeaderName = "X-Client"};
  // A second limiter has buckets of its own, so the addresses used above start afresh.
  auto hh = New({}, std::make_shared<RecordingHandler>(), by_header, "rl@file", clocks.Get());
  EXPECT_EQ(Serve(*hh, "10.0.0.1:1", "a").code, 200);
  // Another address with the same header value shares the bucket: only the header counts.
  EXPECT_EQ(Serve(*hh, "10.0.0.2:1", "a").code, 429);
  EXPECT_EQ(Serve(*hh, "10.0.0.1:1", "b").code, 200);
  EXPECT_EQ(Serve(*hh, "10.0.0.1:1", "").code, 200);  // without the header: the empty key
  EXPECT_EQ(Serve(*hh, "10.0.0.3:1", "").code, 429);
}

// A bucket lives 3 s here: 1 s to refill plus 0.5 s of delay, rounded up to 2, plus 1.
TEST(RateLimiterTest, IdleBucketsExpireAndBusyOnesStay) {
  FakeClocks clocks;
  auto h =
      New({}, std::make_shared<RecordingHandler>(), {.Average = 1, .Period = 1s, .Burst = 1}, "rl@file", clocks.Get());
  EXPECT_EQ(Serve(*h).code, 200);
  // The unix clock running ahead of the steady one shows which bucket is used: a bucket kept
  // across the jump still refuses, a new one starts full.
  clocks.unix_now += 1;
  // One second is within the lifetime, so the emptied bucket is found again; the steady clock has
  // not moved, so it has no new token.
  EXPECT_EQ(Serve(*h).code, 429);
  // Far past the lifetime, even though the request before pushed the expiry on.
  clocks.unix_now += 100;
  EXPECT_EQ(Serve(*h).code, 200);
}

TEST(RateLimiterTest, ConstructionErrorsAndLog) {
  testutil::LogCapture logs;
  RateLimit c{.Average = 1};
  c.SourceCriterion = SourceCriterion{.RequestHeaderName = "X", .RequestHost = true};
  auto h = New({}, std::make_shared<RecordingHandler>(), c, "rl@file");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "requestHost and RequestHeaderName are mutually exclusive");
  // With all three set, the clash of IP strategy and header name is the one reported.
  c.SourceCriterion = SourceCriterion{.IPStrategy = IPStrategy{}, .RequestHeaderName = "X", .RequestHost = true};
  // A null next handler does no harm here, as construction fails on the criterion before next is
  // used.
  EXPECT_EQ(New({}, nullptr, c, "rl@file").error().What(), "iPStrategy and RequestHeaderName are mutually exclusive");
  c.SourceCriterion = SourceCriterion{.IPStrategy = IPStrategy{}, .RequestHost = true};
  EXPECT_EQ(New({}, nullptr, c, "rl@file").error().What(), "iPStrategy and RequestHost are mutually exclusive");
  // The line is logged before the criterion is checked, so failed constructions leave it too.
  auto created = logs.Matching("Creating middleware");
  ASSERT_FALSE(created.empty());
  EXPECT_NE(created[0].find("middlewareName=rl@file"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("middlewareType=RateLimiterType"), std::string::npos) << created[0];
}

}  // namespace
}  // namespace engine::middlewares::ratelimiter

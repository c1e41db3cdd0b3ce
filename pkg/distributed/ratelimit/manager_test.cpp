/*
 * Runs the rate-limit Manager and its BucketSet on times the tests choose themselves, so each
 * expected wait is exact. The table test turns a map of limits into a dynamic configuration, hands
 * it to the manager and replays timed requests. Decide answers with text: empty when the request
 * passes, otherwise the wait or the error. The second test calls BucketSet directly to show which
 * tokens survive a change of limits.
 */
#include "pkg/distributed/ratelimit/manager.h"

#include <gtest/gtest.h>

#include "pkg/distributed/nodes_testing.h"

namespace ombrix::distributed::ratelimit {
namespace {

namespace dyn = ::engine::config::dynamic;
using namespace std::chrono_literals;

using rateLimitNoNodes = testing::FixedNodes;

// Each limit becomes a middleware under its own name, and that name is what Decide later gets as
// the subject. An empty map still sets the HTTP section, with no middlewares in it.
config::dynamic::Configuration rateLimitConfig(std::map<std::string, dyn::DistributedRateLimit> limits) {
  config::dynamic::Configuration cfg;
  cfg.HTTP = dyn::HTTPConfiguration{};
  for (auto& [name, limit] : limits) {
    dyn::Middleware mw;
    mw.Plugin = dyn::Plugin{};
    mw.Plugin->RateLimit = limit;
    cfg.HTTP->Middlewares.Items()[name] = mw;
  }
  return cfg;
}

// The clock lambda captures this fixture and reads t at each call, so adding to t moves the
// manager's time. Do not copy or move a fixture: the lambda would keep reading the old one. The
// manager also holds pointers to dyn and nodes, which are declared before it so that they outlive
// it.
struct rateLimitFixture {
  DynamicConfiguration dyn;
  rateLimitNoNodes nodes;
  Nanos t{std::chrono::seconds(1'700'000'000)};
  Manager manager{&dyn, &nodes, engine::log::Logger::New(), Options{.clock = [this] { return t; }}};
};

// The wait is the time one token takes, 1s / 2 = 500ms, even though the blocked request comes
// 100ms after the token was spent.
const std::string kBlocked500 = "Request blocked by rate limiting. Please wait for 500ms before sending new requests";

TEST(RateLimitManager, DecisionsFollowTheBuckets) {
  struct step {
    // Relative to the step before: 0ms, 100ms and 400ms put the third request at 500ms.
    Nanos advance;
    std::string subject, source, want;
  };
  struct Case {
    const char* name;
    std::map<std::string, dyn::DistributedRateLimit> limits;
    std::vector<step> steps;
  };
  std::vector<Case> cases = {
      {"average 2 burst 1",
       {{"r", {.Average = 2, .Burst = 1, .Period = 1s}}},
       {{0ms, "r", "h", ""}, {100ms, "r", "h", kBlocked500}, {400ms, "r", "h", ""}}},
      {"average 10 burst 5",
       {{"r", {.Average = 10, .Burst = 5, .Period = 1s}}},
       {{0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", "Request blocked by rate limiting. Please wait for 100ms before sending new requests"}}},
      {"sources and subjects are independent",
       {{"r", {.Average = 1, .Burst = 1, .Period = 1s}}, {"s", {.Average = 1, .Burst = 1, .Period = 1s}}},
       {{0ms, "r", "h", ""},
        {0ms, "r", "k", ""},
        {0ms, "s", "h", ""},
        {0ms, "r", "h", "Request blocked by rate limiting. Please wait for 1s before sending new requests"}}},
      {"average 0 is refused",
       {{"r", {.Average = 0, .Burst = 1}}},
       {{0ms, "r", "h", "unable to get bucket set: invalid average: 0"}}},
      {"unknown subject",
       {{"r", {.Average = 1, .Burst = 1}}},
       {{0ms, "x", "h", "unable to get bucket set: service is no longer rate limited"}}},
      {"no limit at all",
       {},
       {{0ms, "r", "h", "unable to get bucket set: no configuration found for distributed rate limit"}}},
      // The set expires 11 s after its creation and comes back full, where refilling alone
      // would have given about 11 tokens.
      {"set expires after period x 10 + 1",
       {{"r", {.Average = 1, .Burst = 3, .Period = 1s}}},
       {{0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {11s, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", ""},
        {0ms, "r", "h", "Request blocked by rate limiting. Please wait for 1s before sending new requests"}}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so neither buckets nor clock carry over.
    rateLimitFixture f;
    f.dyn.Update(rateLimitConfig(c.limits));
    int i = 0;
    for (const auto& s : c.steps) {
      f.t += s.advance;
      EXPECT_EQ(f.manager.Decide(s.subject, s.source), s.want) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(RateLimitBucket, UpdateKeepsTokensOfTheSamePeriod) {
  // All calls below use time 0, so nothing refills and the token counts are exact.
  auto set = BucketSet::New({.period = 1s, .average = 1, .burst = 5}, Nanos(0));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Consume(Nanos(0)), Nanos(0));
  // Four of five tokens are left; the smaller burst cuts them to two, so two calls pass and the
  // third has to wait.
  ASSERT_TRUE(set->Update({.period = 1s, .average = 1, .burst = 2}, Nanos(0)).has_value());
  EXPECT_EQ(set->Consume(Nanos(0)), Nanos(0));
  EXPECT_EQ(set->Consume(Nanos(0)), Nanos(0));
  EXPECT_GT(set->Consume(Nanos(0)), Nanos(0));
  // Another period: a new full bucket.
  ASSERT_TRUE(set->Update({.period = 2s, .average = 1, .burst = 2}, Nanos(0)).has_value());
  // The old bucket was empty at this instant, so passing proves that a new one was made.
  EXPECT_EQ(set->Consume(Nanos(0)), Nanos(0));
  EXPECT_FALSE(set->Update({.period = 1s, .average = 1, .burst = 0}, Nanos(0)).has_value());
}

}  // namespace
}  // namespace ombrix::distributed::ratelimit

/*
 * Runs the throttled listener against real clocks and threads and records which configurations
 * come through, and when. Configurations carry a number as their router's name, which the recorder
 * reads back to compare the order of application with the order of calls. Since deliveries happen
 * on other threads, the tests poll the recorder up to a limit and then check its list.
 */
#include "pkg/service/throttle.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace ombrix::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::engine::config::dynamic::Configuration;

// A configuration told apart by the name of its one router.
Configuration throttleNumbered(int n) {
  Configuration c;
  // The optional HTTP section must be created before a router can be put in it; number 7 becomes
  // the router key "7".
  c.HTTP.emplace().Routers[std::to_string(n)] = ::engine::config::dynamic::Router{};
  return c;
}

// Its listener holds a plain pointer to it, so the recorder has to outlive the deliveries.
struct throttleRecorder {
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> applied;
  DynamicListener Listener(std::chrono::milliseconds hold = 0ms) {
    return [this, hold](const Configuration& c) {
      // The hold comes before the lock, so a slow delivery doesn't keep the polling test thread
      // from reading the list.
      std::this_thread::sleep_for(hold);
      std::lock_guard lock(mu);
      // Reads the number back from the first router's key and stamps the time after the hold.
      applied.emplace_back(std::stoi(c.HTTP->Routers.begin()->first), Clock::now());
    };
  }
  std::vector<int> Numbers() {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (auto& [n, t] : applied) out.push_back(n);
    return out;
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    return waitUntil([&] { return applied.size() >= n; }, limit);
  }
  // Whether `n` is the last configuration applied within `limit`. A call's thread can start
  // late on a busy machine, so only the limit is a bound, never the expected delay.
  bool WaitForLast(int n, std::chrono::milliseconds limit = 3000ms) {
    return waitUntil([&] { return !applied.empty() && applied.back().first == n; }, limit);
  }
  // The condition runs with the mutex held, so it may read the list directly but must not call
  // Numbers(), which would lock the same mutex again. The lock is released before the sleep to let
  // deliveries in.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(ThrottleTest, BurstBeforeTheDeadlineCollapsesIntoItsLastConfiguration) {
  struct Case {
    std::string name;
    int calls;
  };
  // With five calls just number 5 may arrive; a single call shows that a lone configuration isn't
  // lost while it waits.
  const Case cases[] = {{"five calls", 5}, {"a single call", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throttleRecorder rec;
    const auto deadline = Clock::now() + 400ms;
    auto listener = ThrottleFirstCall(rec.Listener(), deadline);
    for (int i = 1; i <= c.calls; ++i) listener(throttleNumbered(i));
    ASSERT_TRUE(rec.WaitFor(1));
    std::this_thread::sleep_for(200ms);  // nothing else may follow
    EXPECT_EQ(rec.Numbers(), std::vector<int>{c.calls});
    EXPECT_GE(rec.applied[0].second, deadline) << "applied at the deadline, not earlier";
  }
}

TEST(ThrottleTest, CallsAfterTheDeadlineApplyAtOnce) {
  throttleRecorder rec;
  // A deadline already in the past makes calls skip the waiting stage.
  auto listener = ThrottleFirstCall(rec.Listener(), Clock::now() - 1s);
  const auto called = Clock::now();
  listener(throttleNumbered(7));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_LT(rec.applied[0].second - called, 300ms);
}

TEST(ThrottleTest, AnOlderConfigurationIsNeverAppliedAfterANewerOne) {
  throttleRecorder rec;
  // Each delivery holds the listener a while, so later calls pile up on their threads and
  // start in whatever order the scheduler picks.
  auto listener = ThrottleFirstCall(rec.Listener(20ms), Clock::now() - 1s);
  // Which numbers get through depends on scheduling: if 3 is delivered before 2, then 2 is
  // dropped. Number 30 has no newer rival, so it must arrive.
  for (int i = 1; i <= 30; ++i) listener(throttleNumbered(i));
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    auto got = rec.Numbers();
    if (!got.empty() && got.back() == 30) break;
    std::this_thread::sleep_for(10ms);
  }
  // Leaves time for late threads to show up, so that a wrong delivery after number 30 would be
  // caught.
  std::this_thread::sleep_for(100ms);
  auto got = rec.Numbers();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 30) << "the newest configuration ends up applied";
  // Gaps are allowed, but the sequence has to rise strictly, which also rules out duplicates.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << "applied in call order";
}

TEST(ThrottleTest, ACallJustAtTheDeadlineIsAppliedTooAndNeverHangs) {
  // The race between the two calls can go either way, so it is repeated.
  for (int round = 0; round < 20; ++round) {
    throttleRecorder rec;
    const auto deadline = Clock::now() + 30ms;
    auto listener = ThrottleFirstCall(rec.Listener(), deadline);
    listener(throttleNumbered(1));
    std::this_thread::sleep_until(deadline);
    // Call 1 may be released at the same moment. If it delivers first, both are applied; if call 2
    // does, call 1 is dropped as older. Number 2 ends up last in both cases.
    listener(throttleNumbered(2));
    EXPECT_TRUE(rec.WaitForLast(2)) << "round " << round << ": applied " << ::testing::PrintToString(rec.Numbers());
  }
}

}  // namespace
}  // namespace ombrix::service

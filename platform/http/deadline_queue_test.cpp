#include "platform/http/deadline_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineQueue::Clock;

struct Recorded : DeadlineQueue::Entry {
  Recorded(std::string n, std::vector<std::string>& log) : name(std::move(n)), fired(log) {}
  void OnDeadline() override {
    fired.push_back(name);
    if (again) {
      again = false;
      DeadlineQueue::Of(ex).Schedule(*this, When() + 5ms, ex);  // still before "moved"
    }
  }
  std::string name;
  std::vector<std::string>& fired;
  bool again = false;
  asio::any_io_executor ex;
};

// Entries fire in the order of their times whatever the order they were scheduled in; one
// cancelled, destroyed or moved later does not fire at its old time, one moved earlier fires
// first, and one may schedule itself again from its own deadline.
TEST(DeadlineQueue, FiresEntriesInTheOrderOfTheirTimes) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto& queue = DeadlineQueue::Of(ex);
  std::vector<std::string> fired;
  auto now = Clock::now();
  Recorded late("late", fired), early("early", fired), cancelled("cancelled", fired), moved("moved", fired),
      again("again", fired);
  auto destroyed = std::make_unique<Recorded>("destroyed", fired);
  queue.Schedule(late, now + 40ms, ex);
  queue.Schedule(early, now + 10ms, ex);
  queue.Schedule(cancelled, now + 5ms, ex);
  queue.Schedule(*destroyed, now + 5ms, ex);
  queue.Schedule(moved, now + 1ms, ex);
  again.again = true;
  again.ex = ex;
  queue.Schedule(again, now + 20ms, ex);
  queue.Cancel(cancelled);
  destroyed.reset();
  queue.Schedule(moved, now + 30ms, ex);
  EXPECT_FALSE(cancelled.Scheduled());
  EXPECT_TRUE(moved.Scheduled());
  io.run_for(200ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "again", "again", "moved", "late"}));
  EXPECT_FALSE(late.Scheduled());
}

// A loop destroyed with entries still queued leaves them unscheduled; destroying them after
// it touches nothing of it.
TEST(DeadlineQueue, EntriesOutliveTheirLoop) {
  std::vector<std::string> fired;
  Recorded kept("kept", fired);
  {
    asio::io_context io;
    DeadlineQueue::Of(io.get_executor()).Schedule(kept, Clock::now() + 1h, io.get_executor());
    EXPECT_TRUE(kept.Scheduled());
  }
  EXPECT_FALSE(kept.Scheduled());
  EXPECT_TRUE(fired.empty());
}

}  // namespace
}  // namespace platform::http::internal

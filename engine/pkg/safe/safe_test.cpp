#include "engine/pkg/safe/safe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "engine/pkg/log/log.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/safe/releaser.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/safe/spawn.h"
#include "engine/pkg/safe/stop.h"
#include "platform/backoff/backoff.h"
#include "platform/core/context_asio.h"

namespace engine::safe {
namespace {

using platform::core::Context;

class SafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::WithoutContext();
    sink_ = std::make_shared<log::MemorySink>();
    log::SetLogger(log::Logger::New({.sink = sink_, .timestamps = false}));
  }
  void TearDown() override { log::SetLogger(saved_); }

  log::Logger saved_ = log::Logger::New();
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(SafeTest, StopWaitsForEveryTaskAndAFailingTaskDoesNotBlockIt) {
  Pool pool(Context{});
  std::atomic<int> finished{0};
  std::latch started(3);
  for (int i = 0; i < 2; ++i) {
    pool.GoCtx([&](const Context& ctx) {
      started.count_down();
      ctx.Wait();
      ++finished;
    });
  }
  pool.GoCtx([&](const Context&) {
    started.count_down();
    throw std::runtime_error("task exploded");
  });
  started.wait();
  pool.Stop();
  EXPECT_EQ(finished.load(), 2);

  auto lines = sink_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=error msg=\"Error in Go routine: task exploded\"\n");
  EXPECT_EQ(lines[1].rfind("level=error msg=\"Stack: ", 0), 0u) << lines[1];
}

TEST_F(SafeTest, StopWithinSaysOnceWhenTasksOutlastTheBoundAndStillWaitsForThem) {
  struct Case {
    const char* name;
    bool task_ignores_cancel;
    int want_late;
  };
  const Case cases[] = {{"tasks end on cancel", false, 0}, {"a task ends only once told it is late", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(Context{});
    std::latch told(1);
    std::atomic<bool> finished{false};
    std::latch started(1);
    pool.GoCtx([&](const Context& ctx) {
      started.count_down();
      if (c.task_ignores_cancel) {
        told.wait();
      } else {
        ctx.Wait();
      }
      finished = true;
    });
    started.wait();
    int late = 0;
    StopWithin(pool, std::chrono::milliseconds(c.task_ignores_cancel ? 20 : 10000), [&] {
      ++late;
      told.count_down();
    });
    EXPECT_EQ(late, c.want_late);
    EXPECT_TRUE(finished.load());
  }
}

TEST_F(SafeTest, StopWithoutTasksReturns) {
  Pool pool(Context{});
  pool.Stop();
  EXPECT_TRUE(pool.Ctx().Done());
}

// Stop returns as soon as the last task's token is released, and the pool may be destroyed
// right then: the release must not touch the pool after that point. The window is narrow, so
// many short-lived pools race their last task's release against their destruction (caught by
// the sanitizer builds when it goes wrong).
TEST_F(SafeTest, APoolCanBeDestroyedAsSoonAsStopReturns) {
  for (int i = 0; i < 2000; ++i) {
    auto pool = std::make_unique<Pool>(Context{});
    pool->GoCtx([](const Context&) {});
    pool->Stop();
    pool.reset();
  }
}

TEST_F(SafeTest, PoolContextEndsWithItsParent) {
  auto [parent, cancel] = platform::core::WithCancel(Context{});
  Pool pool(parent);
  std::atomic<bool> saw_cancel{false};
  pool.GoCtx([&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = true;
  });
  cancel();
  pool.Stop();
  EXPECT_TRUE(saw_cancel);
}

TEST_F(SafeTest, SpawnedCoroutinesAreCountedAndRecovered) {
  asio::io_context io;
  Pool pool(Context{});
  std::atomic<int> done{0};
  Spawn(pool, io.get_executor(), [&](Context ctx) -> asio::awaitable<void> {
    co_await platform::core::AsyncWaitDone(ctx);
    ++done;
  });
  Spawn(pool, io.get_executor(), [&](Context) -> asio::awaitable<void> {
    throw std::runtime_error("coroutine exploded");
    co_return;
  });
  std::thread runner([&] { io.run(); });
  pool.Stop();
  runner.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(sink_->Lines().at(0), "level=error msg=\"Error in Go routine: coroutine exploded\"\n");
}

// A loop's task starts on that loop: at once when the caller runs the loop already (before the
// call returns, up to its first wait), in a handler posted there otherwise; one that throws is
// recovered like any task, and the loop goes on.
TEST_F(SafeTest, StartWithRecoverRunsTheTaskOnItsLoop) {
  asio::io_context here, there;
  std::thread::id ran_on;
  bool started_in_call = false;
  bool finished = false;
  asio::steady_timer wait(here, std::chrono::milliseconds(10));
  // Named, so that the captures outlive the coroutines' suspensions.
  auto waiting = [&]() -> asio::awaitable<void> {
    ran_on = std::this_thread::get_id();
    co_await wait.async_wait(asio::use_awaitable);
    finished = true;
  };
  asio::post(here, [&] {
    StartWithRecover(here.get_executor(), waiting());
    started_in_call = ran_on == std::this_thread::get_id();
  });
  here.run();
  EXPECT_TRUE(started_in_call);
  EXPECT_TRUE(finished);

  std::thread::id there_thread;
  std::atomic<bool> ran_there{false};
  auto guard = asio::make_work_guard(there);
  std::thread runner([&] {
    there_thread = std::this_thread::get_id();
    there.run();
  });
  auto throwing = [&]() -> asio::awaitable<void> {
    ran_there = std::this_thread::get_id() == there_thread;
    throw std::runtime_error("connection exploded");
    co_return;
  };
  StartWithRecover(there.get_executor(), throwing());
  guard.reset();
  runner.join();
  EXPECT_TRUE(ran_there);
  ASSERT_FALSE(sink_->Lines().empty());
  EXPECT_EQ(sink_->Lines().at(0), "level=error msg=\"Error in Go routine: connection exploded\"\n");
}

TEST_F(SafeTest, OperationWithRecoverTurnsAFailureIntoAnAttemptError) {
  int calls = 0;
  auto op = OperationWithRecover([&]() -> platform::core::Status {
    if (++calls == 1) throw std::runtime_error("first call");
    return {};
  });
  platform::backoff::ConstantBackOff b(std::chrono::milliseconds(1));
  std::vector<std::string> seen;
  auto status = platform::backoff::Retry(Context{}, op, b,
                                         [&](const platform::core::Error& e, auto) { seen.push_back(e.What()); });
  EXPECT_TRUE(status);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"panic in operation: first call"});
}

TEST_F(SafeTest, SafeHoldsAndReplaces) {
  Safe<std::shared_ptr<const int>> empty;
  EXPECT_EQ(empty.Get(), nullptr);
  Safe<std::shared_ptr<const int>> held(std::make_shared<const int>(1));
  auto old = held.Get();
  held.Set(std::make_shared<const int>(2));
  EXPECT_EQ(*old, 1);  // a reader keeps what it got
  EXPECT_EQ(*held.Get(), 2);

  Safe<std::string> text;
  EXPECT_EQ(text.Get(), "");
  text.Set("x");
  EXPECT_EQ(text.Get(), "x");
}

// Records the thread that frees it; may hold another guarded value, as a router its handlers.
struct freedOn {
  std::thread::id* where;
  std::shared_ptr<freedOn> inner;
  ~freedOn() { *where = std::this_thread::get_id(); }
};

TEST(Releaser, TheLastHandleQueuesItsValueForTheReleasersThread) {
  std::thread::id outer_freed;
  std::thread::id inner_freed;
  {
    Releaser releaser;
    EXPECT_EQ(releaser.Guard(std::shared_ptr<freedOn>()), nullptr);
    auto inner = releaser.Guard(std::make_shared<freedOn>(&inner_freed));
    auto outer = releaser.Guard(std::make_shared<freedOn>(&outer_freed, std::move(inner)));
    auto copy = outer;
    outer.reset();
    copy.reset();  // the last handle: nothing is freed on this thread
    releaser.Drain();
    EXPECT_NE(outer_freed, std::thread::id());
    EXPECT_NE(outer_freed, std::this_thread::get_id());
    // Queued while the outer value was freed, and waited for by the same Drain.
    EXPECT_EQ(inner_freed, outer_freed);
  }
  // Once the releaser is gone, a handle frees its value where it drops.
  std::thread::id late_freed;
  std::shared_ptr<freedOn> late;
  {
    Releaser releaser;
    late = releaser.Guard(std::make_shared<freedOn>(&late_freed));
  }
  late.reset();
  EXPECT_EQ(late_freed, std::this_thread::get_id());
}

}  // namespace
}  // namespace engine::safe

#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/context_asio.h"
#include "platform/core/result.h"

namespace platform::core {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsTheCauseAndReadsContextColonCause) {
  Error cause = Error("connection refused").WithCode(14);
  Error err = Error::Wrap("unable to configure node", cause);
  EXPECT_EQ(err.What(), "unable to configure node: connection refused");
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->What(), "connection refused");
  EXPECT_EQ(err.Code(), 14);
  EXPECT_TRUE(err.Has("connection refused"));
  EXPECT_EQ(err.Root().What(), "connection refused");
  EXPECT_EQ(fmt::format("{}", err), err.What());

  Result<int> r = Failf("bad port {}", 70000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "bad port 70000");
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->What(), kContextCanceled);

  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineExpires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Deadline().has_value());
  child.Wait();
  EXPECT_EQ(child.Err()->What(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Err()->What(), kDeadlineExceeded);
}

// A caller may ask Done() while holding a lock that the context's cancel callback takes (a
// queue's wait condition does): a deadline that passed before the scheduler fired it must not
// run the callbacks on that caller's thread, which would deadlock on the lock. The scheduler is
// held back here by another deadline's callback that blocks until released.
TEST(ContextTest, DoneAfterAPassedDeadlineRunsNoCallbackOnTheCallersThread) {
  std::mutex gate;
  std::unique_lock hold_scheduler(gate);
  std::atomic<bool> scheduler_held{false};
  auto [blocker, cancel_blocker] = WithTimeout(Context::Background(), 1ms);
  const auto test_thread = std::this_thread::get_id();
  auto blocking = blocker.OnCancel([&] {
    scheduler_held = true;
    // On a slow machine the deadline may have fired before the registration, which then runs
    // the callback here, where the gate is held: waiting for it would never end.
    if (std::this_thread::get_id() == test_thread) return;
    std::lock_guard wait_for_release(gate);
  });
  while (!scheduler_held) std::this_thread::sleep_for(1ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  std::mutex mu;
  std::atomic<std::thread::id> ran_on{};
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    ran_on = std::this_thread::get_id();
  });
  std::this_thread::sleep_for(10ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(ctx.Done());
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_EQ(ctx.Err()->What(), kDeadlineExceeded);
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  }
  hold_scheduler.unlock();
  ctx.Wait();
  EXPECT_EQ(ctx.Err()->What(), kDeadlineExceeded);
  for (int i = 0; i < 1000 && ran_on.load() == std::thread::id{}; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_NE(ran_on.load(), std::thread::id{});
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> a{0}, b{0};
  auto reg_a = ctx.OnCancel([&] { ++a; });
  auto reg_b = ctx.OnCancel([&] { ++b; });
  reg_b.Reset();
  cancel();
  cancel();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  int late = 0;
  auto reg_late = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already done: runs at once
}

// A handle cancels its context and the children of it, a default one or one whose context is
// gone does nothing, and a move-only callback (what OnCancel keeps in place) runs on cancel.
TEST(ContextTest, CancelHandleCancelsWhileTheContextLives) {
  CancelHandle none;
  EXPECT_FALSE(none);
  none();

  auto [ctx, cancel] = WithCancelHandle(Context::Background());
  ASSERT_TRUE(cancel);
  auto [child, cancel_child] = WithCancel(ctx);
  int ran = 0;
  auto reg = child.OnCancel([&ran, token = std::make_unique<int>(1)] { ran += *token; });
  CancelHandle copy = cancel;
  copy();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ctx.Err()->What(), kContextCanceled);
  cancel();

  CancelHandle orphan;
  {
    auto [gone, cancel_gone] = WithCancelHandle(Context::Background());
    orphan = cancel_gone;
  }
  orphan();  // its context is freed: nothing to cancel
}

TEST(ContextTest, ValuesAreTypedAndInherited) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kNumber;
  Context base = Context::Background().WithValue(kName, std::string("web"));
  auto [child, cancel] = WithCancel(base);
  Context deeper = child.WithValue(kNumber, 7).WithValue(kName, std::string("api"));
  EXPECT_EQ(*base.Value(kName), "web");
  EXPECT_EQ(*child.Value(kName), "web");
  EXPECT_EQ(*deeper.Value(kName), "api");
  EXPECT_EQ(*deeper.Value(kNumber), 7);
  EXPECT_EQ(base.Value(kNumber), nullptr);
  cancel();
  EXPECT_TRUE(deeper.Done());  // values nodes share the cancellation of their parent
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

// Registrations, waits and the cancel racing on different threads: a callback registered and
// not reset runs once (in the cancel, or at once when the cancel came first) and every waiter
// wakes, however the threads interleave.
TEST(ContextTest, CancelsRacingRegistrationsAndWaitsLoseNone) {
  for (int round = 0; round < 2000; ++round) {
    auto [ctx, cancel] = WithCancelHandle(Context::Background());
    std::atomic<int> ran{0};
    std::atomic<bool> woke{false};
    std::thread registering([&, ctx = ctx] {
      auto reg = ctx.OnCancel([&] { ++ran; });
      auto dropped = ctx.OnCancel([&] { ran += 100; });
      dropped.Reset();
      woke = ctx.WaitFor(10s);
    });
    std::thread cancelling([cancel = cancel] { cancel(); });
    cancelling.join();
    registering.join();
    ASSERT_TRUE(woke.load()) << "round " << round;
    // The dropped callback may have run if the cancel came before its Reset, never twice.
    ASSERT_TRUE(ran.load() == 1 || ran.load() == 101) << "round " << round << ": " << ran.load();
  }
}

// The threads that block on a context share one place to sleep, made by whichever comes first:
// several waiting at once on a new context, with the cancel racing them, all wake.
TEST(ContextTest, WaitersRacingToSleepFirstAllWake) {
  for (int round = 0; round < 500; ++round) {
    auto [ctx, cancel] = WithCancelHandle(Context::Background());
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, ctx = ctx, i] {
        if (i % 2 == 0) {
          ctx.Wait();
          ++woke;
        } else if (ctx.WaitFor(10s)) {
          ++woke;
        }
      });
    }
    std::thread cancelling([cancel = cancel] { cancel(); });
    cancelling.join();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(woke.load(), 4) << "round " << round;
  }
}

// A Reset on another thread than the cancel's returns only once its callback has finished, so
// that the owner may free what the callback touches; on the cancelling thread it does not wait.
TEST(ContextTest, ResetWaitsForItsCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancelHandle(Context::Background());
  std::atomic<bool> running{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    running = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread cancelling([cancel = cancel] { cancel(); });
  while (!running.load()) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished.load());
  cancelling.join();

  auto [own, cancel_own] = WithCancelHandle(Context::Background());
  CancelRegistration self;
  self = own.OnCancel([&self] { self.Reset(); });  // must not wait for itself
  cancel_own();
  EXPECT_TRUE(own.Done());
}

TEST(ContextAsioTest, SleepEndsEarlyOnCancel) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<bool> slept;
  asio::co_spawn(
      io, [&, c = ctx]() -> asio::awaitable<void> { slept = co_await AsyncSleep(c, 1h); }, asio::detached);
  std::thread t([cancel = cancel] { cancel(); });
  io.run();
  t.join();
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);

  io.restart();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await AsyncSleep(Context{}, 1ms); }, asio::detached);
  io.run();
  EXPECT_TRUE(*slept);
}

}  // namespace
}  // namespace platform::core

/*
 * Exercises the executor's choice of task controllers and its node record, then the life of a real
 * node from start to stop or recovery. The node tests run on a one-node local cluster and observe
 * the node from outside, through its return values and the lines it logs to a memory sink. Where a
 * wait has to overlap a shutdown or a recovery, it runs on a second thread and the test inspects
 * its future. A Node copies its settings when built, so a test changes them before that.
 */
#include "pkg/cluster/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pkg/cluster/executor.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::cluster {
namespace {

using platform::core::Failf;
using platform::core::WithTimeout;
using platform::orchestration::testing::LocalCluster;

// The executor picks a factory by the task's generic kind. A factory's own error comes back
// unchanged, while a kind with no factory and a task with no generic runtime give the same
// "unknown task kind".
TEST(ExecutorTest, BuildsControllersByGenericKind) {
  std::vector<std::string> built;
  Executor* seen = nullptr;
  Executor executor({{"dynamic",
                      [&](const orch_api::Task& task, Executor& e,
                          const exec::ConfigGetter&) -> platform::core::Result<std::unique_ptr<exec::TaskController>> {
                        built.push_back(task.id());
                        seen = &e;
                        return std::make_unique<exec::NoopController>();
                      }},
                     {"broken",
                      [](const orch_api::Task&, Executor&,
                         const exec::ConfigGetter&) -> platform::core::Result<std::unique_ptr<exec::TaskController>> {
                        return Failf("bad payload");
                      }}},
                    {{"role", "ingress"}});
  exec::ConfigSet configs;
  auto task = [](std::optional<std::string> kind) {
    orch_api::Task t;
    t.set_id("t1");
    // Without a kind the generic runtime is not even created, which is a different task from one
    // with an unknown kind.
    if (kind) t.mutable_spec()->mutable_generic()->set_kind(*kind);
    return t;
  };
  struct Case {
    std::string name;
    orch_api::Task task;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"known kind", task("dynamic"), ""},
      {"factory error", task("broken"), "bad payload"},
      {"kind without factory", task("static"), "unknown task kind"},
      {"no generic runtime", task(std::nullopt), "unknown task kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = executor.Controller(c.task, configs);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_NE(*got, nullptr);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  // Only the "dynamic" factory records, so one entry shows that it ran for its own case and not
  // for the others.
  EXPECT_EQ(built, std::vector<std::string>{"t1"});
  // The factory is handed the calling executor itself, not a copy.
  EXPECT_EQ(seen, &executor);
}

TEST(ExecutorTest, DescribesLabelsAndKeepsTheNodeRecord) {
  Executor executor({}, {{"role", "ingress"}, {"distributed-port", "8484"}});
  auto d = executor.Describe(Context());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->labels().size(), 2u);
  EXPECT_EQ(d->labels().at("role"), "ingress");
  EXPECT_EQ(d->labels().at("distributed-port"), "8484");

  // Before the first Configure there is no record to return, and that is an error rather than an
  // empty node.
  auto none = executor.CurrentNode();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "executor not configured");
  // Two calls in a row show that a later record replaces the earlier one.
  for (std::string id : {"n1", "n2"}) {
    orch_api::Node n;
    n.set_id(id);
    ASSERT_TRUE(executor.Configure(Context(), n));
  }
  auto current = executor.CurrentNode();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id(), "n2");
}

engine::log::Logger TestLogger(std::shared_ptr<engine::log::MemorySink> sink) {
  // Debug level keeps the node's progress lines, which the tests search for.
  return engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = std::move(sink), .timestamps = false});
}

bool HasLine(const engine::log::MemorySink& sink, std::string_view text) {
  for (const auto& l : sink.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits on another thread, so a test can look at the wait while it runs.
std::future<Status> WaitAsync(Node& node, const Context& ctx) {
  // The explicit launch policy matters: a deferred task would not run until get, and wait_for
  // would report deferred instead of ready or timeout. The node is captured by reference and must
  // outlive the wait, while the context is copied.
  return std::async(std::launch::async, [&node, ctx] { return node.Wait(ctx); });
}

class NodeTest : public ::testing::Test {
 protected:
  LocalCluster dirs{1};
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  // Refers into dirs, which therefore has to be declared before it.
  orch::ManagerSettings& settings = dirs.Settings(0);
};

TEST_F(NodeTest, ReadyHookRunsOnceAndWaitEndsWithItsContext) {
  std::atomic<int> hooks = 0;
  Node node(
      settings,
      [&](const Context& ctx, Node&) -> Status {
        ++hooks;
        EXPECT_TRUE(ctx.Deadline().has_value());
        return platform::core::Ok();
      },
      TestLogger(sink));
  ASSERT_TRUE(node.Start(Context()));
  // The limit only keeps the polling loop below from running for ever. "Node is ready" is logged
  // after the hook has returned, so the count is settled once the line appears.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  while (!HasLine(*sink, "Node is ready") && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hooks.load(), 1);
  // The hook's thread has done its work by now, yet a second start is still refused.
  EXPECT_FALSE(node.Start(Context()));

  auto [short_ctx, short_cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  // The end of the caller's context counts as success and leaves the node running.
  EXPECT_TRUE(node.Wait(short_ctx));
  EXPECT_TRUE(node.Current()->Ready());  // still running
  // This context never ends, so only the shutdown can release the waiter.
  auto waiting = WaitAsync(node, Context());
  ASSERT_TRUE(node.Shutdown(Context()));
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(HasLine(*sink, "Node stopped"));
  cancel();
  short_cancel();
}

TEST_F(NodeTest, FailingReadyHookStopsTheNode) {
  Node node(
      settings, [](const Context&, Node&) -> Status { return Failf("no configuration"); }, TestLogger(sink));
  ASSERT_TRUE(node.Start(Context()));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(60));
  // The wait has a limit of its own, but running into it would yield success, not the hook's
  // error; the later check on ctx confirms that it was not reached.
  auto waiting = WaitAsync(node, ctx);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The layer saw a clean stop; the wait still reports why the node stopped.
  auto st = waiting.get();
  ASSERT_FALSE(st);
  // The prefix is added when the hook's error is stored; the rest is the hook's own text.
  EXPECT_EQ(st.error().What(), "ready hook: no configuration");
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(HasLine(*sink, "Failed to run ready hook, stopping the node now"));
  EXPECT_TRUE(HasLine(*sink, "no configuration"));
  cancel();
}

TEST_F(NodeTest, RecoverNeedsTheUnlockKey) {
  // Has to precede the construction of the node, which takes its settings by value.
  settings.auto_lock_managers = false;
  Node node(settings, nullptr, TestLogger(sink));
  ASSERT_TRUE(node.Start(Context()));
  // With no hook there is no "Node is ready" line to look for, so readiness is asked of the
  // layer's node directly.
  ASSERT_TRUE(node.Current()->WaitReady(Context()));
  auto st = node.Recover();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "node has no unlock key");
  // The key is checked before anything is stopped, so a refused recovery leaves the node as it
  // was.
  EXPECT_TRUE(node.Current()->Ready());
  ASSERT_TRUE(node.Shutdown(Context()));
}

TEST_F(NodeTest, WaitFollowsARecoveryToTheRestartedNode) {
  Node node(settings, nullptr, TestLogger(sink));
  ASSERT_TRUE(node.Start(Context()));
  // Holding the first node keeps its address from being reused, so the later comparison really
  // tells the two apart.
  auto first = node.Current();
  ASSERT_TRUE(first->WaitReady(Context()));
  // Recovery uses the key stored in the node's settings, so the one the running manager holds is
  // copied there first.
  node.SetUnlockKey(first->AsManager()->UnlockKey());
  auto waiting = WaitAsync(node, Context());

  ASSERT_TRUE(node.Recover());
  EXPECT_TRUE(HasLine(*sink, "Node is recovered and ready"));
  auto second = node.Current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->Ready());
  // The stopped node's end is not reported.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The waiter must now be watching the second node, since only that one's end is left to release
  // it.
  ASSERT_TRUE(node.Shutdown(Context()));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(NodeTest, FailedRecoveryEndsTheWaitWithItsError) {
  Node node(settings, nullptr, TestLogger(sink));
  ASSERT_TRUE(node.Start(Context()));
  ASSERT_TRUE(node.Current()->WaitReady(Context()));
  // The state at rest is sealed under the real key: a wrong one cannot restart it.
  node.SetUnlockKey("not-the-key");
  auto waiting = WaitAsync(node, Context());
  auto st = node.Recover();
  ASSERT_FALSE(st);
  // Two wrappers are visible here: Recover adds "error starting the node" and the start helper
  // adds "unable to start the node". What follows comes from the layer, so only the prefix is
  // compared.
  EXPECT_TRUE(st.error().What().starts_with("error starting the node: unable to start the node: "))
      << st.error().What();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto waited = waiting.get();
  ASSERT_FALSE(waited);
  // The waiter and the caller of Recover get the same error, since the waiter reads the one stored
  // with the generation.
  EXPECT_EQ(waited.error().What(), st.error().What());
  // A later wait does not block either.
  EXPECT_FALSE(node.Wait(Context()));
}

}  // namespace
}  // namespace ombrix::cluster

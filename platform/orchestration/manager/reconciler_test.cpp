/*
 * Tests the reconciler's decisions on a real store, with time that moves only when a test says so.
 * Cluster takes the place of the leader loop: Settle plans and applies until a pass has nothing
 * left to write. Between those calls a test plays the other parties, reporting task states as an
 * agent would, changing specs and letting nodes go silent. The order of these steps is the
 * scenario, because each decision depends on the desired states, reports and clock left by the
 * steps before.
 */
#include "platform/orchestration/manager/reconciler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace platform::orchestration::manager {
namespace {

using namespace std::chrono_literals;

// A node that was never heard from yields nullopt, which makes the reconciler count its silence
// from leader_since.
class FakeLiveness final : public Liveness {
 public:
  std::optional<SteadyClock::time_point> LastSeen(std::string_view id) const override {
    auto it = seen.find(std::string(id));
    if (it == seen.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, SteadyClock::time_point> seen;
};

// A store driven by passes of the reconciler, with a clock the test moves.
class Cluster {
 public:
  Cluster() {
    auto now = SteadyClock::now();
    // Leadership starts at the same instant as the clock, so silence is measured from the start of
    // the test at the earliest.
    clock_ = {.steady = now, .wall = std::chrono::system_clock::now(), .leader_since = now};
  }

  // Short values keep the sums simple: a node is down after more than 3 s of silence, and failures
  // wait 1, 2, then 4 s.
  Options options{
      .heartbeat_period = 1s, .missed_heartbeats = 3, .restart_delay = 1s, .max_restart_delay = 8s, .task_history = 2};

  // Runs passes until one has nothing to write; returns how many writes there were.
  int Settle() {
    int writes = 0;
    for (int i = 0; i < 10; ++i) {
      auto cmds = Reconciler(options).Plan(store_, live_, clock_);
      if (cmds.empty()) return writes;
      for (const auto& c : cmds) {
        auto st = store_.Apply(c);
        EXPECT_TRUE(st) << st.error().What();
        ++writes;
      }
    }
    ADD_FAILURE() << "the passes did not settle";
    return writes;
  }

  void AddNode(std::string id, api::NodeRole role, std::string label_role) {
    api::Node n;
    n.set_id(id);
    n.set_role(role);
    n.mutable_spec()->set_membership(api::NodeSpec::ACCEPTED);
    (*n.mutable_description()->mutable_engine()->mutable_labels())["role"] = label_role;
    n.mutable_status()->set_state(api::NodeStatus::READY);
    *n.mutable_meta()->mutable_created_at() = store::ToTimestamp(clock_.wall);
    ASSERT_TRUE(store_.Apply(store::CreateCommand(n)));
    // Counts as the first heartbeat; from here on only Advance renews it.
    live_.seen[id] = clock_.steady;
  }

  // Zero replicas asks for a global service. Without a restart condition the policy stays unset,
  // so the default can be tested.
  std::string AddService(std::string name, std::uint64_t replicas, std::string constraint,
                         std::optional<api::RestartPolicy::Condition> restart) {
    api::Service s;
    s.set_id(name + "-id");
    s.set_spec_version(1);
    s.mutable_spec()->mutable_annotations()->set_name(name);
    if (replicas == 0) {
      s.mutable_spec()->mutable_global();
    } else {
      s.mutable_spec()->mutable_replicated()->set_replicas(replicas);
    }
    s.mutable_spec()->mutable_task()->mutable_generic()->set_kind("test");
    s.mutable_spec()->mutable_task()->mutable_placement()->add_constraints(constraint);
    if (restart) s.mutable_spec()->mutable_task()->mutable_restart()->set_condition(*restart);
    EXPECT_TRUE(store_.Apply(store::CreateCommand(s)));
    return s.id();
  }

  // What UpdateService does: a new spec, UPDATING.
  void NewSpec(const std::string& service_id, std::string kind) {
    auto s = *store_.GetService(service_id);
    *s.mutable_previous_spec() = s.spec();
    s.mutable_spec()->mutable_task()->mutable_generic()->set_kind(std::move(kind));
    // The raised version is what makes the reconciler replace tasks; it compares versions, not the
    // contents of the specs.
    s.set_spec_version(s.spec_version() + 1);
    s.mutable_update_status()->set_state(api::UpdateStatus::UPDATING);
    ASSERT_TRUE(store_.Apply(store::UpdateCommand(s, 0)));
  }

  // What an agent's report does.
  void Report(const std::string& task_id, api::TaskState state) {
    // The time of the report comes from the test's clock, because the restart delay is counted
    // from it.
    auto t = *store_.GetTask(task_id);
    t.mutable_status()->set_state(state);
    *t.mutable_status()->mutable_timestamp() = store::ToTimestamp(clock_.wall);
    ASSERT_TRUE(store_.Apply(store::UpdateCommand(t, 0)));
  }

  // The tasks of a service that are meant to run, by node.
  std::map<std::string, api::Task> Running(const std::string& service_id) const {
    std::map<std::string, api::Task> out;
    for (const auto& t : store_.TasksByService(service_id)) {
      if (t.desired_state() == api::RUNNING) {
        EXPECT_FALSE(out.contains(t.node_id())) << "two tasks on " << t.node_id();
        out[t.node_id()] = t;
      }
    }
    return out;
  }

  api::UpdateStatus::State UpdateState(const std::string& service_id) const {
    return store_.GetService(service_id)->update_status().state();
  }

  // Moves time on; the listed nodes keep heartbeating.
  void Advance(std::chrono::milliseconds d, std::initializer_list<std::string> beating) {
    // Both clocks must move together: silence is measured on the steady one, restart delays on the
    // wall clock. Nodes not listed keep their old heartbeat and so grow silent.
    clock_.steady += d;
    clock_.wall += d;
    for (const auto& id : beating) live_.seen[id] = clock_.steady;
  }

  store::Store& Store() { return store_; }

 private:
  store::Store store_;
  FakeLiveness live_;
  Clock clock_;
};

std::vector<std::string> Keys(const std::map<std::string, api::Task>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

using Nodes = std::vector<std::string>;

TEST(Reconciler, GlobalServiceFollowsMatchingNodesAndUpdatesComplete) {
  Cluster c;
  c.AddNode("m1", api::MANAGER, "controller");
  c.AddNode("w1", api::WORKER, "ingress");
  c.AddNode("w2", api::WORKER, "ingress");
  auto svc = c.AddService("static-ingress", 0, "engine.labels.role==ingress", api::RestartPolicy::ON_FAILURE);
  c.Settle();
  auto v1 = c.Running(svc);
  ASSERT_EQ(Keys(v1), (Nodes{"w1", "w2"}));
  for (auto& [_, t] : v1) {
    EXPECT_EQ(t.status().state(), api::ASSIGNED);
    c.Report(t.id(), api::COMPLETE);
  }
  EXPECT_EQ(c.Settle(), 0) << "a complete task stays complete under ON_FAILURE";

  // A new spec replaces every task; the update completes once each new one ran.
  c.NewSpec(svc, "test2");
  // The old tasks are COMPLETE already, so their replacements need not wait and appear within this
  // call.
  c.Settle();
  auto v2 = c.Running(svc);
  ASSERT_EQ(Keys(v2), (Nodes{"w1", "w2"}));
  for (const auto& [node, t] : v2) {
    EXPECT_EQ(t.spec_version(), 2u);
    EXPECT_NE(t.id(), v1[node].id());
    EXPECT_EQ(c.Store().GetTask(v1[node].id())->desired_state(), api::SHUTDOWN);
  }
  c.Report(v2["w1"].id(), api::COMPLETE);
  c.Settle();
  // The new task on w2 is only ASSIGNED, so that node still holds the update open.
  EXPECT_EQ(c.UpdateState(svc), api::UpdateStatus::UPDATING);
  c.Report(v2["w2"].id(), api::RUNNING);
  c.Settle();
  EXPECT_EQ(c.UpdateState(svc), api::UpdateStatus::COMPLETED);

  // A node that joins later gets the current spec; one that goes silent keeps nothing and
  // does not hold an update back.
  c.AddNode("w3", api::WORKER, "ingress");
  c.Settle();
  auto v3 = c.Running(svc);
  ASSERT_EQ(Keys(v3), (Nodes{"w1", "w2", "w3"}));
  EXPECT_EQ(v3["w3"].spec_version(), 2u);
  c.Report(v3["w3"].id(), api::COMPLETE);
  // w2 has been silent for 4 s, over the limit of 3 s, while the others have just been heard.
  c.Advance(4s, {"m1", "w1", "w3"});
  c.Settle();
  EXPECT_EQ(c.Store().GetNode("w2")->status().state(), api::NodeStatus::DOWN);
  EXPECT_EQ(Keys(c.Running(svc)), (Nodes{"w1", "w3"}));
  c.NewSpec(svc, "test3");
  c.Settle();
  // With w2 down, only w1 and w3 are needed to complete the update.
  for (auto& [_, t] : c.Running(svc)) c.Report(t.id(), api::COMPLETE);
  c.Settle();
  EXPECT_EQ(c.UpdateState(svc), api::UpdateStatus::COMPLETED);
}

TEST(Reconciler, ReplicatedTaskMovesOffADownNode) {
  Cluster c;
  c.AddNode("m1", api::MANAGER, "controller");
  c.AddNode("m2", api::MANAGER, "controller");
  c.AddNode("w1", api::WORKER, "ingress");
  auto svc = c.AddService("provider", 1, "node.role==manager", std::nullopt);
  c.Settle();
  auto first = c.Running(svc);
  ASSERT_EQ(first.size(), 1u);
  std::string was = first.begin()->first;
  // Both managers are equally good, so the test accepts either and works out the other one.
  ASSERT_TRUE(was == "m1" || was == "m2");
  c.Report(first.begin()->second.id(), api::RUNNING);
  std::string other = was == "m1" ? "m2" : "m1";
  c.Advance(2s, {"m1", "m2", "w1"});
  EXPECT_EQ(c.Settle(), 0);
  // The last heartbeat of the task's node was at 2 s and it is now 6 s, so it has been silent for
  // 4 s. Its task can't report any more and counts as finished, which lets the replacement start
  // without waiting.
  c.Advance(4s, {other, "w1"});
  c.Settle();
  EXPECT_EQ(c.Store().GetNode(was)->status().state(), api::NodeStatus::DOWN);
  auto moved = c.Running(svc);
  ASSERT_EQ(Keys(moved), (Nodes{other}));
  EXPECT_EQ(moved[other].slot(), 1u);
  EXPECT_EQ(moved[other].status().state(), api::ASSIGNED);
}

TEST(Reconciler, RestartPolicyDecidesRetries) {
  // Each case gives the policy, the state the task ends in and whether a new task should follow.
  struct Case {
    std::optional<api::RestartPolicy::Condition> condition;
    api::TaskState end;
    bool restarts;
  } cases[] = {
      {api::RestartPolicy::ON_FAILURE, api::FAILED, true},    {api::RestartPolicy::ON_FAILURE, api::REJECTED, true},
      {api::RestartPolicy::ON_FAILURE, api::COMPLETE, false}, {api::RestartPolicy::NONE, api::FAILED, false},
      {api::RestartPolicy::ANY, api::COMPLETE, true},         {std::nullopt, api::COMPLETE, true},  // unset means ANY
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "condition " << (k.condition ? *k.condition : -1) << " end " << k.end);
    Cluster c;
    c.AddNode("w1", api::WORKER, "ingress");
    auto svc = c.AddService("s", 0, "engine.labels.role==ingress", k.condition);
    c.Settle();
    auto first = c.Running(svc).at("w1");
    c.Report(first.id(), k.end);
    c.Advance(500ms, {"w1"});
    EXPECT_EQ(c.Settle(), 0) << "no restart before the delay";
    // Now 1.5 s after the end, past the base delay of 1 s; a single failure doesn't double it.
    c.Advance(1s, {"w1"});
    c.Settle();
    auto now = c.Running(svc).at("w1");
    EXPECT_EQ(now.id() != first.id(), k.restarts);
  }
}

TEST(Reconciler, FailuresBackOffPauseTheUpdateAndANewSpecResumesIt) {
  Cluster c;
  c.AddNode("w1", api::WORKER, "ingress");
  auto svc = c.AddService("s", 0, "engine.labels.role==ingress", api::RestartPolicy::ON_FAILURE);
  c.Settle();
  c.Report(c.Running(svc).at("w1").id(), api::COMPLETE);
  c.NewSpec(svc, "unknown");
  c.Settle();
  auto t1 = c.Running(svc).at("w1");
  c.Report(t1.id(), api::REJECTED);
  c.Settle();
  // The rejected task carries the new spec version, so it pauses the update; the retries below go
  // on all the same.
  EXPECT_EQ(c.UpdateState(svc), api::UpdateStatus::PAUSED);
  // Retried after 1 s, then after 2 s: the delay doubles with each failure.
  c.Advance(1100ms, {"w1"});
  c.Settle();
  auto t2 = c.Running(svc).at("w1");
  ASSERT_NE(t2.id(), t1.id());
  c.Report(t2.id(), api::REJECTED);
  c.Advance(1100ms, {"w1"});
  // Two failures make the delay 2 s, so 1.1 s is too early; the next step brings it to 2.1 s.
  EXPECT_EQ(c.Settle(), 0);
  c.Advance(1000ms, {"w1"});
  c.Settle();
  auto t3 = c.Running(svc).at("w1");
  EXPECT_NE(t3.id(), t2.id());
  // Only a couple of finished tasks are kept per node.
  c.Report(t3.id(), api::REJECTED);
  // The third failure waits 4 s, so 5 s is enough.
  c.Advance(5s, {"w1"});
  c.Settle();
  // At most two finished tasks are kept, plus the current one.
  EXPECT_LE(c.Store().TasksByService(svc).size(), 3u);

  auto t4 = c.Running(svc).at("w1");
  c.NewSpec(svc, "test");
  c.Settle();
  // t4 never ended by itself, so its replacement under the new spec waits for this report.
  c.Report(t4.id(), api::SHUTDOWN);
  c.Settle();
  c.Report(c.Running(svc).at("w1").id(), api::COMPLETE);
  c.Settle();
  // The failures belong to the spec before, so they no longer count against this update.
  EXPECT_EQ(c.UpdateState(svc), api::UpdateStatus::COMPLETED);
}

TEST(Reconciler, StopFirstAndRemovedServices) {
  Cluster c;
  c.AddNode("m1", api::MANAGER, "controller");
  // The policy NONE only rules out restarts; a new spec still replaces the task.
  auto svc = c.AddService("loop", 1, "node.role==manager", api::RestartPolicy::NONE);
  c.Settle();
  auto old = c.Running(svc).at("m1");
  c.Report(old.id(), api::RUNNING);
  c.NewSpec(svc, "test2");
  c.Settle();
  // The running task is told to stop; its replacement waits for it.
  EXPECT_EQ(c.Store().GetTask(old.id())->desired_state(), api::SHUTDOWN);
  // The old task is no longer meant to run and the new one does not exist yet, so the list is
  // empty for now.
  EXPECT_TRUE(c.Running(svc).empty());
  c.Report(old.id(), api::SHUTDOWN);
  c.Settle();
  auto next = c.Running(svc).at("m1");
  EXPECT_EQ(next.spec_version(), 2u);

  c.Report(next.id(), api::RUNNING);
  ASSERT_TRUE(c.Store().Apply(store::RemoveServiceCommand(svc)));
  c.Settle();
  // The service is gone but its task still runs, so the task is asked to stop and its record stays
  // until the report below.
  EXPECT_EQ(c.Store().GetTask(next.id())->desired_state(), api::REMOVE);
  c.Report(next.id(), api::SHUTDOWN);
  c.Settle();
  EXPECT_TRUE(c.Store().TasksByService(svc).empty());
}

}  // namespace
}  // namespace platform::orchestration::manager

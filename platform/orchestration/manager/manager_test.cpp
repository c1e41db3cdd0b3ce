/*
 * Drives the leader loop against an in-memory host, in real time and with real threads. The host
 * begins as a follower, so the loop must leave both the store and the member list alone. Then the
 * test makes it leader and polls until three effects show: a task is created, the outdated members
 * are gone from Raft, and the demoted node's record says worker. The test also plays the agent,
 * since a replacement task waits for the old one to report that it stopped.
 */
#include "platform/orchestration/manager/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/orchestration/raftnode/raftnode.h"

namespace platform::orchestration::manager {
namespace {

using namespace std::chrono_literals;

// A manager node reduced to a store written directly, and a list of Raft members.
class FakeHost final : public Host, public Liveness {
 public:
  bool IsLeader() const override { return leader; }
  Status Propose(const Context&, const api::StoreCommand& command) override { return store.Apply(command); }
  Status Barrier(const Context&) override { return core::Ok(); }
  const store::Store& Store() const override { return store; }
  std::uint64_t SelfMember() const override { return raftnode::RaftIdFor("self"); }
  std::vector<std::uint64_t> OtherMembers() const override {
    std::lock_guard lock(mu);
    return members;
  }
  Status RemoveMember(const Context&, std::uint64_t id) override {
    std::lock_guard lock(mu);
    std::erase(members, id);
    return core::Ok();
  }
  // Every node counts as heard from just now, so none goes DOWN for silence during the test.
  std::optional<SteadyClock::time_point> LastSeen(std::string_view) const override { return SteadyClock::now(); }

  void AddNode(const std::string& id, api::NodeRole role, api::NodeRole desired) {
    api::Node n;
    n.set_id(id);
    n.set_role(role);
    n.mutable_spec()->set_desired_role(desired);
    n.mutable_spec()->set_membership(api::NodeSpec::ACCEPTED);
    n.mutable_status()->set_state(api::NodeStatus::READY);
    *n.mutable_meta()->mutable_created_at() = store::Now();
    if (role == api::MANAGER) n.mutable_manager_status()->set_raft_id(raftnode::RaftIdFor(id));
    ASSERT_TRUE(store.Apply(store::CreateCommand(n)));
  }

  // Atomic because the test flips it while the loop's thread reads it.
  std::atomic<bool> leader{true};
  store::Store store;
  // Guards members, which the loop's thread reads and erases from while the test polls it.
  mutable std::mutex mu;
  std::vector<std::uint64_t> members;
};

// Polls 300 times, 20 ms apart, so it gives up after about 6 seconds, with one last check at the
// end.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(LeaderLoop, OrchestratesOnlyWhileLeadingAndTakesStaleMembersOutOfRaft) {
  FakeHost host;
  host.leader = false;
  host.AddNode("self", api::MANAGER, api::MANAGER);
  host.AddNode("kept", api::MANAGER, api::MANAGER);
  host.AddNode("demoted", api::MANAGER, api::WORKER);
  // "demoted" has a node that is to become a worker and "removed" has no node at all, so only
  // "kept" may stay. No lock is needed before the loop starts.
  host.members = {raftnode::RaftIdFor("kept"), raftnode::RaftIdFor("demoted"), raftnode::RaftIdFor("removed")};

  api::Service svc;
  svc.set_id("svc");
  svc.set_spec_version(1);
  svc.mutable_spec()->mutable_annotations()->set_name("provider");
  svc.mutable_spec()->mutable_replicated()->set_replicas(1);
  svc.mutable_spec()->mutable_task()->mutable_placement()->add_constraints("node.role==manager");
  ASSERT_TRUE(host.store.Apply(store::CreateCommand(svc)));

  Manager m(host, host, Options{});
  m.Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.store.ListTasks().empty()) << "a follower decides nothing";
  EXPECT_EQ(host.OtherMembers().size(), 3u);

  host.leader = true;
  ASSERT_TRUE(Eventually([&] { return !host.store.ListTasks().empty(); }));
  ASSERT_TRUE(Eventually([&] { return host.OtherMembers() == std::vector{raftnode::RaftIdFor("kept")}; }));
  ASSERT_TRUE(Eventually([&] {
    auto n = host.store.GetNode("demoted");
    return n->role() == api::WORKER && !n->has_manager_status();
  }));
  // With equal loads the lowest ID wins, so the first task may land on "demoted" while that is
  // still a manager. It is then told to stop, and only the SHUTDOWN reported here lets its
  // replacement be created.
  EXPECT_TRUE(Eventually([&] {
    for (auto t : host.store.ListTasks()) {
      if (t.desired_state() == api::RUNNING) return t.node_id() == "self" || t.node_id() == "kept";
      // Play the agent of a task told to stop (its replacement waits for it).
      t.mutable_status()->set_state(api::SHUTDOWN);
      (void)host.store.Apply(store::UpdateCommand(t, 0));
    }
    return false;
  })) << "placed on a manager";
  m.Stop();
}

}  // namespace
}  // namespace platform::orchestration::manager

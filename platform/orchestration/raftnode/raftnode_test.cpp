/*
 * Runs real Raft nodes inside the test process, talking over loopback TCP and keeping their state
 * in a temporary directory per test. Each test adds members through the fixture, starts them in
 * some mode, proposes commands on the leader and then compares what the members' state machines
 * hold. Elections, replication and state samples happen on other threads, so expectations about
 * them are mostly polled rather than checked once. A member's machine, address and directory
 * outlive its node, which lets a test kill or stop the node and start another on the same state.
 */
#include "platform/orchestration/raftnode/raftnode.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/asio/asio.h"
#include "platform/core/process_testing.h"
#include "platform/orchestration/raftnode/raftnode_asio.h"

namespace platform::orchestration::raftnode {
namespace {

using namespace std::chrono_literals;

// Appends every command; refuses "bad" so proposers see the machine's own answers.
class LogMachine final : public StateMachine {
 public:
  Status Apply(std::string_view command) override {
    std::lock_guard lock(mu_);
    // The refusal adds no entry, yet the command was already in the log by the time it got here. A
    // replay meets it again and refuses it again, so "one" then "bad" gives just "one" both before
    // and after a restart.
    if (command == "bad") return core::Failf("refused {}", command);
    entries_.emplace_back(command);
    return core::Ok();
  }
  Result<std::string> Snapshot() override {
    std::lock_guard lock(mu_);
    std::string out;
    // Each entry ends in a newline, the last one included. Restore depends on that to find where
    // an entry stops, so commands used with this machine must not contain newlines themselves.
    for (const auto& e : entries_) out += e + "\n";
    return out;
  }
  Status Restore(std::string_view snap) override {
    std::lock_guard lock(mu_);
    entries_.clear();
    while (!snap.empty()) {
      auto nl = snap.find('\n');
      entries_.emplace_back(snap.substr(0, nl));
      // Drops the entry and its newline: for "a\nb\n" the first newline is at 1, two characters
      // go, and "b\n" is left for the next round.
      snap.remove_prefix(nl + 1);
    }
    return core::Ok();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Apply runs on the Raft thread while the test thread reads Entries, so each access to the
  // entries takes this lock and Entries hands out a copy.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

using core::testing::FreeLoopbackPort;

// Polls every 20 ms and may call f many times, so f must tolerate being repeated. The check after
// the loop catches a condition that came true during the last sleep.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A context that ends after d (dropping the cancel function leaves it running until then).
Context Deadline(std::chrono::milliseconds d) { return core::WithTimeout(Context(), d).first; }

// Inside this unnamed namespace the name hides raftnode::Member, the membership record;
// State().members still holds the latter.
struct Member {
  std::uint64_t id;
  std::string address;
  std::string dir;
  LogMachine fsm;
  // Declared after fsm so that it is destroyed first: the node holds a plain pointer to fsm and
  // may call it until its thread has ended.
  std::unique_ptr<RaftNode> node;

  // Can be called again once the earlier node is gone. Address and directory stay the same, so the
  // new node finds the old one's state; when starting fails, node is left as it was.
  Status Start(StartMode mode, unsigned threshold = 1024) {
    Options o;
    o.id = id;
    o.address = address;
    o.dir = dir;
    o.fsm = &fsm;
    o.transport = PlainTcpTransport();
    // Far shorter than the defaults to keep elections quick, while one election timeout still
    // spans six heartbeats (300 / 50).
    o.election_timeout_ms = 300;
    o.heartbeat_timeout_ms = 50;
    o.snapshot_threshold = threshold;
    // Few entries are kept behind a snapshot, so a test with a low threshold soon has a leader
    // whose log no longer reaches back to the start.
    o.snapshot_trailing = 4;
    auto n = RaftNode::Start(std::move(o), mode);
    if (!n) return core::Failure(n.error());
    node = std::move(*n);
    return core::Ok();
  }
};

class RaftNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep tests running at the same time out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("raftnode-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    // Nodes are closed before their directories are deleted, and with Kill, since handing
    // leadership around would only slow the teardown.
    for (auto& m : members_) {
      if (m->node) m->node->Kill();
    }
    members_.clear();
    std::filesystem::remove_all(root_);
  }
  Member& Add(std::uint64_t id) {
    auto m = std::make_unique<Member>();
    m->id = id;
    m->address = fmt::format("127.0.0.1:{}", FreeLoopbackPort());
    m->dir = (root_ / std::to_string(id)).string();
    // Members are held by pointer, so the reference returned here stays valid when later calls
    // grow the vector.
    members_.push_back(std::move(m));
    return *members_.back();
  }
  // Goes by each node's last sample, so the result can lag behind an election and is null while
  // nobody is known to lead. Members without a node are passed over.
  Member* Leader() {
    for (auto& m : members_) {
      if (m->node && m->node->State().role == Role::kLeader) return m.get();
    }
    return nullptr;
  }
  // Three voters: the first bootstraps, the others join through it.
  void StartThree() {
    // A failed ASSERT only leaves this function, not the test, which is why callers check
    // HasFatalFailure right after it.
    auto& a = Add(1);
    ASSERT_TRUE(a.Start(StartMode::kBootstrap));
    ASSERT_TRUE(a.node->WaitForLeader(Deadline(10s)));
    for (std::uint64_t id : {2, 3}) {
      auto& m = Add(id);
      ASSERT_TRUE(m.Start(StartMode::kJoin));
      auto st = a.node->AddVoter(Deadline(20s), m.id, m.address);
      ASSERT_TRUE(st) << st.error().What();
    }
  }

  std::filesystem::path root_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftNodeTest, SingleMemberAppliesAndReplaysAfterRestart) {
  auto& a = Add(1);
  ASSERT_TRUE(a.Start(StartMode::kBootstrap));
  ASSERT_TRUE(a.node->WaitForLeader(Deadline(10s)));
  ASSERT_TRUE(Eventually([&] { return a.node->State().role == Role::kLeader; }));
  ASSERT_TRUE(a.node->Propose(Deadline(10s), "one"));
  auto st = a.node->Propose(Deadline(10s), "bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "refused bad");
  ASSERT_TRUE(a.node->Barrier(Deadline(10s)));
  // The node is stopped and destroyed before the directory is used again, because the next Start
  // opens the same files.
  a.node->Stop();
  a.node.reset();

  // Bootstrapping over existing state is refused; restarting replays the log.
  EXPECT_FALSE(a.Start(StartMode::kBootstrap));
  // The machine still holds what the first node applied. Resetting it makes sure that the entries
  // seen below come from the replay.
  a.fsm.Restore("");
  ASSERT_TRUE(a.Start(StartMode::kRestart));
  ASSERT_TRUE(Eventually([&] { return a.fsm.Entries() == std::vector<std::string>{"one"}; }))
      << fmt::format("{}", fmt::join(a.fsm.Entries(), ","));
}

TEST_F(RaftNodeTest, ThreeMembersReplicateAndSurviveLeaderLoss) {
  StartThree();
  ASSERT_FALSE(HasFatalFailure());
  auto* leader = Leader();
  ASSERT_NE(leader, nullptr);
  ASSERT_TRUE(leader->node->Propose(Deadline(10s), "a"));
  for (auto& m : members_) {
    // The leader answers once it has applied the command itself; followers learn of the commit a
    // little later, hence the polling.
    EXPECT_TRUE(Eventually([&] { return m->fsm.Entries() == std::vector<std::string>{"a"}; }));
  }
  auto info = leader->node->State();
  EXPECT_EQ(info.members.size(), 3u);
  for (const auto& m : info.members) EXPECT_TRUE(m.voter) << m.id;

  for (auto& m : members_) {
    if (m.get() == leader) continue;
    auto st = m->node->Propose(Deadline(5s), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "unable to propose: not the leader");
  }

  auto old_id = leader->id;
  leader->node->Kill();
  // Without a node the killed member can't be picked by Leader(), so the loop below finds one of
  // the other two, which still form a majority of three.
  leader->node.reset();
  Member* next = nullptr;
  ASSERT_TRUE(Eventually([&] { return (next = Leader()) != nullptr; }));
  EXPECT_NE(next->id, old_id);
  ASSERT_TRUE(Eventually([&] { return next->node->Propose(Deadline(5s), "b").has_value(); }));

  // The killed member comes back on its directory and catches up.
  for (auto& m : members_) {
    if (m->id != old_id) continue;
    m->fsm.Restore("");
    ASSERT_TRUE(m->Start(StartMode::kRestart));
    EXPECT_TRUE(Eventually([&] { return m->fsm.Entries() == std::vector<std::string>{"a", "b"}; }));
  }
}

TEST_F(RaftNodeTest, MajorityLossFailsWritesThenRecoverKeepsEverything) {
  StartThree();
  ASSERT_FALSE(HasFatalFailure());
  auto* leader = Leader();
  ASSERT_NE(leader, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(leader->node->Propose(Deadline(10s), fmt::format("e{}", i)));

  Member* survivor = leader;
  for (auto& m : members_) {
    if (m.get() != survivor) {
      m->node->Kill();
      m->node.reset();
    }
  }
  // One voter of three can't commit, so the proposal ends with an error, at the latest when its
  // three seconds are up.
  auto st = survivor->node->Propose(Deadline(3s), "lost");
  ASSERT_FALSE(st);

  survivor->node->Stop();
  survivor->node.reset();
  survivor->fsm.Restore("");
  ASSERT_TRUE(survivor->Start(StartMode::kRecover));
  ASSERT_TRUE(Eventually([&] { return survivor->node->State().role == Role::kLeader; }));
  ASSERT_TRUE(survivor->node->Propose(Deadline(10s), "after"));
  auto entries = survivor->fsm.Entries();
  // The 20 entries and "after" make 21. "lost" may have reached the survivor's log before it
  // failed, and recovery can then commit it, so 22 is fine too: a failed proposal is not proof
  // that the command was dropped.
  ASSERT_GE(entries.size(), 21u);
  EXPECT_EQ(entries.front(), "e0");
  EXPECT_EQ(entries.back(), "after");
  EXPECT_EQ(survivor->node->State().members.size(), 1u);
}

TEST_F(RaftNodeTest, SnapshotsCarryStateToRestartsAndNewMembers) {
  auto& a = Add(1);
  ASSERT_TRUE(a.Start(StartMode::kBootstrap, 8));
  ASSERT_TRUE(Eventually([&] { return a.node->State().role == Role::kLeader; }));
  // Forty commands against a threshold of 8 force snapshots along the way.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.node->Propose(Deadline(10s), fmt::format("e{}", i)));

  // A member joining now gets the snapshot, not the whole log.
  auto& b = Add(2);
  ASSERT_TRUE(b.Start(StartMode::kJoin, 8));
  ASSERT_TRUE(a.node->AddVoter(Deadline(20s), b.id, b.address));
  EXPECT_TRUE(Eventually([&] { return b.fsm.Entries().size() == 40; }));

  a.node->Kill();
  a.node.reset();
  b.node->Kill();
  b.node.reset();
  // Both come back from their snapshots and logs.
  for (auto* m : {&a, &b}) {
    m->fsm.Restore("");
    ASSERT_TRUE(m->Start(StartMode::kRestart, 8));
  }
  // Checked only after both were started: with two voters a majority is two, so neither could
  // lead, or commit anything, alone. A count of exactly 40 also shows that no entry was applied on
  // top of a snapshot that held it.
  for (auto* m : {&a, &b}) {
    EXPECT_TRUE(Eventually([&] { return m->fsm.Entries().size() == 40; }));
    EXPECT_EQ(m->fsm.Entries().back(), "e39");
  }
}

TEST_F(RaftNodeTest, ProposalsFromAnEventLoop) {
  auto& a = Add(1);
  ASSERT_TRUE(a.Start(StartMode::kBootstrap));
  ASSERT_TRUE(Eventually([&] { return a.node->State().role == Role::kLeader; }));
  asio::io_context io;
  std::vector<std::string> answers;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto st = co_await AsyncPropose(*a.node, "from-loop", asio::use_awaitable);
        answers.push_back(st ? "ok" : st.error().What());
        st = co_await AsyncPropose(*a.node, "bad", asio::use_awaitable);
        answers.push_back(st ? "ok" : st.error().What());
        st = co_await AsyncBarrier(*a.node, asio::use_awaitable);
        answers.push_back(st ? "ok" : st.error().What());
      },
      asio::detached);
  // Returns as soon as the coroutine is done; 20 seconds is only the limit for one that hangs.
  io.run_for(20s);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "refused bad", "ok"}));
  EXPECT_EQ(a.fsm.Entries(), std::vector<std::string>{"from-loop"});

  // After the node stopped, the answer still comes, as an error.
  a.node->Stop();
  std::optional<Status> late;
  a.node->ProposeAsync("late", [&](Status st) { late = st; });
  // Checked without waiting, so on a stopped node the callback has to run before ProposeAsync
  // returns.
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// The leader's view of who answers: a follower that answers every heartbeat stays reachable in
// every sample (the library's own flag is cleared at each of its contact checks and reads false
// until the next answer), and one that is gone turns unreachable.
TEST_F(RaftNodeTest, ReachabilityHoldsBetweenContactChecksAndLapsesForAGoneFollower) {
  StartThree();
  ASSERT_FALSE(HasFatalFailure());
  auto* leader = Leader();
  ASSERT_NE(leader, nullptr);
  auto reachable = [&](std::uint64_t id) {
    for (const auto& m : leader->node->State().members) {
      if (m.id == id) return m.reachable;
    }
    return false;
  };
  std::vector<std::uint64_t> followers;
  for (auto& m : members_) {
    if (m.get() != leader) followers.push_back(m->id);
  }
  ASSERT_TRUE(Eventually([&] { return reachable(followers[0]) && reachable(followers[1]); }));
  // Seven election timeouts, sampled far more often than a heartbeat.
  int samples = 0, silent = 0;
  for (auto end = std::chrono::steady_clock::now() + 2100ms; std::chrono::steady_clock::now() < end; ++samples) {
    // Only a leader knows who is reachable, so samples taken after it lost the role would count as
    // silence.
    if (leader->node->State().role != Role::kLeader) GTEST_SKIP() << "leadership moved while sampling";
    for (auto id : followers) silent += reachable(id) ? 0 : 1;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(silent, 0) << "of " << samples << " samples";

  for (auto& m : members_) {
    if (m->id == followers[0]) m->node->Kill();
  }
  EXPECT_TRUE(Eventually([&] { return !reachable(followers[0]); }));
  // The other follower still answers, which shows that the lapse concerns one member and not the
  // leader's whole view.
  EXPECT_TRUE(reachable(followers[1]));
}

TEST_F(RaftNodeTest, RemoveMember) {
  StartThree();
  ASSERT_FALSE(HasFatalFailure());
  auto* leader = Leader();
  ASSERT_NE(leader, nullptr);
  // Picks a member that isn't leading: 2 when 3 leads, otherwise 3.
  std::uint64_t victim = leader->id == 3 ? 2 : 3;
  ASSERT_TRUE(leader->node->RemoveMember(Deadline(10s), victim));
  EXPECT_TRUE(Eventually([&] { return leader->node->State().members.size() == 2; }));
  // Removing a member that is gone already is not an error.
  EXPECT_TRUE(leader->node->RemoveMember(Deadline(10s), victim));
}

}  // namespace
}  // namespace platform::orchestration::raftnode

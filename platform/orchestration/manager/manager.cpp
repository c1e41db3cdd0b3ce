#include "platform/orchestration/manager/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/raftnode/raftnode.h"

namespace platform::orchestration::manager {
namespace {

// The longest the loop waits without a store change: restart delays and heartbeat timeouts
// are checked this often.
constexpr auto kTick = std::chrono::milliseconds(200);
// After a change, a little more time for the changes that come with it.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kWriteTimeout = std::chrono::seconds(10);

}  // namespace

Manager::Manager(Host& host, const Liveness& liveness, Options options)
    : host_(host), liveness_(liveness), reconciler_(options) {
  std::tie(life_, end_) = core::WithCancel(Context());
}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  watch_ = host_.Store().Watch([this](const store::Event&) { Kick(); });
  thread_ = std::thread([this] { Loop(); });
}

void Manager::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  end_();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  watch_.Reset();
}

void Manager::Kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

void Manager::Loop() {
  bool leading = false;
  SteadyClock::time_point leader_since;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kTick, [this] { return stopping_ || kicked_; });
      if (stopping_) return;
      bool was_kicked = std::exchange(kicked_, false);
      if (was_kicked) {
        lock.unlock();
        std::this_thread::sleep_for(kSettle);
      }
    }
    if (!host_.IsLeader()) {
      leading = false;
      continue;
    }
    auto [ctx, cancel] = core::WithTimeout(life_, kWriteTimeout);
    if (!leading) {
      // Decide only on a store that holds every entry committed before this term.
      if (auto st = host_.Barrier(ctx); !st) {
        cancel();
        continue;
      }
      leading = true;
      leader_since = SteadyClock::now();
      logsink::Log(logsink::Level::kInfo, "orchestration started on the new leader");
    }
    Pass(ctx, leader_since);
    RemoveStaleMembers(ctx);
    cancel();
  }
}

void Manager::Pass(const Context& ctx, SteadyClock::time_point leader_since) {
  Clock clock{.steady = SteadyClock::now(), .wall = std::chrono::system_clock::now(), .leader_since = leader_since};
  for (const auto& cmd : reconciler_.Plan(host_.Store(), liveness_, clock)) {
    if (ctx.Done() || !host_.IsLeader()) return;
    // A write refused because a record moved on meanwhile is decided again next pass.
    if (auto st = host_.Propose(ctx, cmd); !st && logsink::Enabled(logsink::Level::kDebug)) {
      logsink::Log(logsink::Level::kDebug, "orchestration write refused", {{"error", st.error().What()}});
    }
  }
}

// The role manager: a member whose node record is gone, names a worker or is to become one
// leaves Raft; a manager record asked to become a worker becomes one once it is out.
void Manager::RemoveStaleMembers(const Context& ctx) {
  auto raft_id = [](const api::Node& n) {
    return n.manager_status().raft_id() != 0 ? n.manager_status().raft_id() : raftnode::RaftIdFor(n.id());
  };
  auto keeps = [&](std::uint64_t id) {
    for (const auto& n : host_.Store().ListNodes()) {
      if (raft_id(n) == id && n.role() == api::MANAGER && n.spec().desired_role() == api::MANAGER) return true;
    }
    return false;
  };
  auto members = host_.OtherMembers();
  for (auto id : members) {
    if (keeps(id)) continue;
    // Look again on a store that is surely current before taking a voter away.
    if (auto st = host_.Barrier(ctx); !st || keeps(id)) continue;
    auto st = host_.RemoveMember(ctx, id);
    logsink::Log(st ? logsink::Level::kInfo : logsink::Level::kWarn,
                 st ? "removed a manager from raft" : "unable to remove a manager from raft",
                 {{"raft_id", fmt::format("{:x}", id)}, {"error", st ? "" : st.error().What()}});
  }
  members = host_.OtherMembers();
  for (auto n : host_.Store().ListNodes()) {
    if (n.role() != api::MANAGER || n.spec().desired_role() != api::WORKER) continue;
    auto id = raft_id(n);
    if (id == host_.SelfMember() || std::find(members.begin(), members.end(), id) != members.end()) continue;
    auto expected = n.meta().version().index();
    n.set_role(api::WORKER);
    n.clear_manager_status();
    *n.mutable_meta()->mutable_updated_at() = store::Now();
    (void)host_.Propose(ctx, store::UpdateCommand(n, expected));
  }
}

}  // namespace platform::orchestration::manager

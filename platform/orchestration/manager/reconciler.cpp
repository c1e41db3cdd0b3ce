/*
 * Turns the state of the store into a list of commands, without writing anything itself. Plan
 * first marks silent nodes DOWN in its own copy, so the services it handles next already move
 * tasks off them. For each service a ServicePass settles one current task per slot or node, then
 * places the pending ones, then judges the update. These passes share the node map and the load
 * counts, so a placement for one service weighs on the next. The reaper comes last and judges the
 * tasks as they were listed at the start.
 */
#include "platform/orchestration/manager/reconciler.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/orchestration/constraint/constraint.h"

namespace platform::orchestration::manager {
namespace {

using api::NodeStatus;
using api::Task;
using std::chrono::system_clock;
using store::FromTimestamp;
using store::Now;

// A null pointer stands for a node with no record, which counts as down.
bool IsDown(const api::Node* n) { return n == nullptr || n->status().state() == NodeStatus::DOWN; }

// A task that will not move any more: it ended, it never reached a node, or its node is gone
// and cannot report.
bool Finished(const Task& t, const std::map<std::string, api::Node>& nodes) {
  if (IsTerminal(t.status().state())) return true;
  if (t.node_id().empty()) return true;
  auto it = nodes.find(t.node_id());
  return IsDown(it == nodes.end() ? nullptr : &it->second);
}

// Newest first; the ID breaks ties so that tasks created at the same instant still sort the same
// way in every pass.
bool Newer(const Task& a, const Task& b) {
  auto ta = FromTimestamp(a.meta().created_at()), tb = FromTimestamp(b.meta().created_at());
  if (ta != tb) return ta > tb;
  return a.id() > b.id();
}

// Narrower than IsTerminal: a task that ended COMPLETE or SHUTDOWN did not fail, so it neither
// lengthens the restart delay nor pauses an update.
bool Failed(api::TaskState s) { return s == api::FAILED || s == api::REJECTED; }

// Whether a node may keep a task of a service with these constraints.
bool Fits(const api::Node& n, const std::vector<constraint::Constraint>& cs) {
  // The node's state is left out on purpose of this test: Reconcile checks for a down node
  // separately.
  return n.spec().membership() == api::NodeSpec::ACCEPTED && n.spec().availability() != api::NodeSpec::DRAIN &&
         constraint::MatchesAll(cs, n);
}

// Whether a node may take a new task.
bool Placeable(const api::Node& n, const std::vector<constraint::Constraint>& cs) {
  // Stricter than Fits: an accepted node that is neither ACTIVE nor DRAIN keeps the tasks it has
  // but gets no new ones.
  return n.status().state() == NodeStatus::READY && n.spec().availability() == api::NodeSpec::ACTIVE && Fits(n, cs);
}

// Decides one service's tasks: which to replace, restart, create and place, and the update's
// status. Its writes go into one command.
class ServicePass {
 public:
  ServicePass(const api::Service& svc, std::vector<Task> tasks, std::map<std::string, api::Node>& nodes,
              std::map<std::string, int>& load, const Options& options, const Clock& clock)
      : svc_(svc), tasks_(std::move(tasks)), nodes_(nodes), load_(load), options_(options), clock_(clock) {
    // Constraints that don't parse leave valid_ false: nothing is placed, and tasks already on a
    // known node count as unfit.
    auto cs = constraint::ParseAll(svc.spec().task().placement());
    valid_ = cs.has_value();
    if (cs) constraints_ = std::move(*cs);
    global_ = svc.spec().has_global();
    version_ = svc.spec_version();
  }

  // The order matters: Reconcile fills created_, Schedule places those tasks and adds them to the
  // command, and UpdateStatus reads the desired states that Reconcile changed. The map holds
  // pointers into tasks_, so that vector must not grow or shrink meanwhile.
  api::StoreCommand Run() {
    std::map<std::string, std::vector<Task*>> keys;
    // Keys also come from existing tasks, so surplus ones are visited: with replicas lowered to 1,
    // a task in slot 2 still gets key "2" and is shut down.
    for (auto& t : tasks_) keys[Key(t)].push_back(&t);
    if (global_) {
      for (const auto& [id, n] : nodes_) {
        // The bare lookup adds an empty list, so a node without a task is reconciled too and can
        // get its first one.
        if (valid_ && Placeable(n, constraints_)) keys[id];
      }
    } else {
      for (std::uint64_t slot = 1; slot <= svc_.spec().replicated().replicas(); ++slot) {
        keys[std::to_string(slot)];
      }
    }
    for (auto& [key, ts] : keys) Reconcile(key, ts);
    Schedule();
    UpdateStatus();
    return std::move(cmd_);
  }

 private:
  std::string Key(const Task& t) const { return global_ ? t.node_id() : std::to_string(t.slot()); }

  const api::Node* NodeOf(const Task& t) const {
    auto it = nodes_.find(t.node_id());
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // The expected version is the one this pass read, so a record that has moved on since is not
  // overwritten by a stale decision.
  void Write(const Task& t, std::uint64_t expected) {
    auto* a = cmd_.add_actions();
    a->set_kind(api::StoreAction::UPDATE);
    a->set_expected_version(expected);
    *a->mutable_task() = t;
  }

  void Shutdown(Task& t) {
    if (t.desired_state() >= api::SHUTDOWN) return;
    t.set_desired_state(api::SHUTDOWN);
    // Mirrors the count in Plan, which takes only placed tasks that have not ended; taking off any
    // other would make the node look emptier than it is.
    if (!t.node_id().empty() && !IsTerminal(t.status().state())) --load_[t.node_id()];
    Write(t, t.meta().version().index());
  }

  bool ShouldRestart(const Task& t) const {
    auto cond = t.spec().has_restart() ? t.spec().restart().condition() : api::RestartPolicy::ANY;
    if (cond == api::RestartPolicy::NONE) return false;
    if (cond == api::RestartPolicy::ON_FAILURE) return Failed(t.status().state());
    return true;
  }

  // The base delay doubles for each failure of this spec version after the first. With a base of 5
  // s and a cap of 60 s, three failures give 20 s, and five give 80 s, cut to 60 s. The loop stops
  // at the cap, so the value cannot run away. A task that ended without failing waits just the
  // base.
  std::chrono::nanoseconds RestartDelay(const Task& t, const std::vector<Task*>& history) const {
    std::chrono::nanoseconds base = options_.restart_delay;
    if (t.spec().has_restart() && t.spec().restart().delay_ns() > 0) {
      base = std::chrono::nanoseconds(t.spec().restart().delay_ns());
    }
    if (!Failed(t.status().state())) return base;
    int failures = 0;
    for (const Task* h : history) failures += h->spec_version() == version_ && Failed(h->status().state());
    auto delay = base;
    for (int i = 1; i < failures && delay < options_.max_restart_delay; ++i) delay *= 2;
    return std::min<std::chrono::nanoseconds>(delay, options_.max_restart_delay);
  }

  // Settles one slot or node. The newest task still meant to run becomes the current one; it is
  // kept, stopped or replaced, and a replacement is created only once its predecessors have
  // finished.
  void Reconcile(const std::string& key, std::vector<Task*>& ts) {
    std::sort(ts.begin(), ts.end(), [](const Task* a, const Task* b) { return Newer(*a, *b); });
    Task* cur = nullptr;
    for (Task* t : ts) {
      if (t->desired_state() > api::RUNNING) continue;
      if (cur == nullptr) {
        cur = t;
      } else {
        Shutdown(*t);  // at most one task per slot
      }
    }
    // For a global service it is enough that the node exists; whether it may take a new task is
    // asked only before creating one.
    bool wanted = global_ ? nodes_.contains(key) : std::stoull(key) <= Replicas();
    bool need_new = wanted && cur == nullptr;
    if (cur != nullptr) {
      const api::Node* node = cur->node_id().empty() ? nullptr : NodeOf(*cur);
      // A task without a node is still pending, so it is neither on a lost node nor unfit.
      bool node_gone = !cur->node_id().empty() && IsDown(node);
      bool unfit = node != nullptr && (!valid_ || !Fits(*node, constraints_));
      if (!wanted) {
        Shutdown(*cur);
      } else if (cur->spec_version() != version_) {
        Shutdown(*cur);  // a new spec replaces every task
        need_new = true;
      } else if (node_gone || unfit) {
        Shutdown(*cur);
        // Should the global task's node become placeable again, a later pass finds no current task
        // there and creates one.
        need_new = !global_;  // a replicated task moves; a global one belongs to its node
      } else if (IsTerminal(cur->status().state()) && ShouldRestart(*cur)) {
        // The delay runs from the timestamp of the final status. Until it has passed nothing is
        // written, and the ended task stays current for the next pass to look at again.
        auto at = FromTimestamp(cur->status().timestamp()) +
                  std::chrono::duration_cast<system_clock::duration>(RestartDelay(*cur, ts));
        if (clock_.wall >= at) {
          Shutdown(*cur);
          need_new = true;
        }
      }
    }
    if (!need_new) return;
    // Stop first: the replacement waits until the task it replaces has stopped.
    for (const Task* t : ts) {
      // This includes the task just shut down above, as its desired state changed in place. If it
      // still runs, this pass ends here; a later one finds no current task and arrives at the same
      // point. A task on a down node counts as finished, so it blocks nothing.
      if (t->desired_state() > api::RUNNING && !Finished(*t, nodes_)) return;
    }
    // The lookup cannot throw: a global key gets here only if it is wanted, which means that
    // nodes_ contains it.
    if (global_ && !(valid_ && Placeable(nodes_.at(key), constraints_))) return;
    Create(key);
  }

  std::uint64_t Replicas() const { return svc_.spec().replicated().replicas(); }

  // Only queues the task; Schedule adds it to the command. A global task is bound to its node at
  // once and counted in the load, while a replicated one starts PENDING with its slot number and
  // no node.
  void Create(const std::string& key) {
    Task t;
    t.set_id(store::NewId());
    *t.mutable_meta()->mutable_created_at() = Now();
    *t.mutable_spec() = svc_.spec().task();
    t.set_service_id(svc_.id());
    *t.mutable_service_annotations() = svc_.spec().annotations();
    t.set_spec_version(version_);
    t.set_desired_state(api::RUNNING);
    auto* st = t.mutable_status();
    *st->mutable_timestamp() = Now();
    if (global_) {
      t.set_node_id(key);
      st->set_state(api::ASSIGNED);
      st->set_message("assigned to its node");
      ++load_[key];
    } else {
      t.set_slot(std::stoull(key));
      st->set_state(api::PENDING);
      st->set_message("pending task scheduling");
    }
    created_.push_back(std::move(t));
  }

  // Places pending replicated tasks on the eligible ready node with the fewest tasks.
  void Schedule() {
    // Holds pointers into tasks_ and created_, so neither may be resized until the placement loop
    // is done.
    std::vector<std::pair<Task*, bool>> pending;  // the task, and whether this pass made it
    for (auto& t : tasks_) {
      // Picks up tasks that earlier passes could not place. Those shut down in this pass drop out
      // through their desired state.
      if (t.node_id().empty() && t.desired_state() <= api::RUNNING && t.status().state() < api::ASSIGNED) {
        pending.emplace_back(&t, false);
      }
    }
    for (auto& t : created_) {
      if (t.node_id().empty()) pending.emplace_back(&t, true);
    }
    for (auto [t, is_new] : pending) {
      const api::Node* best = nullptr;
      for (const auto& [id, n] : nodes_) {
        if (!valid_ || !Placeable(n, constraints_)) continue;
        // Strictly fewer, so a tie goes to the node that comes first by ID. With m1 and m2 both at
        // 0, the first task goes to m1 and, as the load is raised below, the second to m2.
        if (best == nullptr || load_[id] < load_[best->id()]) best = &n;
      }
      if (best == nullptr) {
        if (is_new) continue;  // created below as PENDING
        std::string msg = valid_ ? "no suitable node" : "invalid placement constraint";
        // Writing the same message again would give every pass something to write, and the passes
        // would never settle.
        if (t->status().message() == msg) continue;
        auto expected = t->meta().version().index();
        t->mutable_status()->set_message(msg);
        Write(*t, expected);
        continue;
      }
      auto expected = t->meta().version().index();
      t->set_node_id(best->id());
      t->mutable_status()->set_state(api::ASSIGNED);
      t->mutable_status()->set_message("scheduler assigned task to node");
      *t->mutable_status()->mutable_timestamp() = Now();
      ++load_[best->id()];
      // A new task has no record to update; the loop below creates it with its placement already
      // filled in.
      if (!is_new) Write(*t, expected);
    }
    for (const auto& t : created_) {
      auto* a = cmd_.add_actions();
      a->set_kind(api::StoreAction::CREATE);
      *a->mutable_task() = t;
    }
  }

  // UPDATING ends COMPLETED once every task of the new spec on an eligible ready node runs or
  // has completed, and PAUSED when one of them fails (unless failures are to be ignored).
  void UpdateStatus() {
    // A paused or completed update is left alone until something sets UPDATING again.
    if (!svc_.has_update_status() || svc_.update_status().state() != api::UpdateStatus::UPDATING) return;
    api::Service next = svc_;
    auto* us = next.mutable_update_status();
    const Task* failed = nullptr;
    for (const auto& t : tasks_) {
      // Only the current spec version counts, so failures of an older spec don't pause the update
      // that replaces it.
      if (t.spec_version() == version_ && Failed(t.status().state())) failed = &t;
    }
    if (failed != nullptr && svc_.spec().update().failure_action() != api::UpdateConfig::CONTINUE) {
      us->set_state(api::UpdateStatus::PAUSED);
      us->set_message(fmt::format("update paused due to failure or early termination of task {}", failed->id()));
    } else {
      // Slots or nodes still lacking a good task. Tasks created in this pass are not in tasks_, so
      // they can't complete the update before a later pass. Zero replicas leave the set empty, and
      // the update completes at once.
      std::set<std::string> need;
      if (global_) {
        for (const auto& [id, n] : nodes_) {
          if (valid_ && Placeable(n, constraints_)) need.insert(id);
        }
      } else {
        for (std::uint64_t slot = 1; slot <= Replicas(); ++slot) need.insert(std::to_string(slot));
      }
      for (const auto& t : tasks_) {
        auto s = t.status().state();
        if (t.spec_version() == version_ && t.desired_state() <= api::RUNNING &&
            (s == api::RUNNING || s == api::COMPLETE)) {
          need.erase(Key(t));
        }
      }
      if (!need.empty()) return;
      us->set_state(api::UpdateStatus::COMPLETED);
      us->set_message("update completed");
      *us->mutable_completed_at() = Now();
    }
    auto* a = cmd_.add_actions();
    a->set_kind(api::StoreAction::UPDATE);
    a->set_expected_version(svc_.meta().version().index());
    *a->mutable_service() = std::move(next);
  }

  const api::Service& svc_;
  // This pass's own copy, changed in place so that later steps see the decisions of earlier ones.
  std::vector<Task> tasks_;
  std::map<std::string, api::Node>& nodes_;
  // Tasks per node, shared by all services of one Plan; Shutdown, Create and Schedule must keep it
  // up to date.
  std::map<std::string, int>& load_;
  const Options& options_;
  const Clock& clock_;
  std::vector<constraint::Constraint> constraints_;
  bool valid_ = true;
  bool global_ = false;
  std::uint64_t version_ = 0;
  std::vector<Task> created_;
  api::StoreCommand cmd_;
};

}  // namespace

// Relies on the numeric order of the states, as do the comparisons with RUNNING, SHUTDOWN and
// REMOVE in this code.
bool IsTerminal(api::TaskState state) { return state >= api::COMPLETE; }

std::vector<api::StoreCommand> Reconciler::Plan(const store::Store& store, const Liveness& liveness,
                                                const Clock& clock) const {
  std::vector<api::StoreCommand> out;
  std::map<std::string, api::Node> nodes;
  const auto timeout = options_.heartbeat_period * options_.missed_heartbeats;

  // Node-down detection: silent for too long since this leader began, since the node's last
  // heartbeat, and since its record last changed (a node that just joined has not had time).
  for (auto& n : store.ListNodes()) {
    auto state = n.status().state();
    if (state != NodeStatus::DOWN) {
      auto last = std::max(clock.leader_since, liveness.LastSeen(n.id()).value_or(clock.leader_since));
      // The record's change time is on the wall clock, so its age is subtracted from the steady
      // clock to compare it with the heartbeats.
      auto changed = clock.steady - std::chrono::duration_cast<SteadyClock::duration>(
                                        clock.wall - FromTimestamp(n.meta().updated_at()));
      last = std::max(last, changed);
      // With the default options the limit is 5 s times 3, so a node silent for exactly 15 s is
      // still up.
      if (clock.steady - last > timeout) {
        auto expected = n.meta().version().index();
        // This changes the local copy that goes into the node map below, so the same pass already
        // treats the node as down.
        n.mutable_status()->set_state(NodeStatus::DOWN);
        n.mutable_status()->set_message("heartbeat failure");
        *n.mutable_meta()->mutable_updated_at() = Now();
        out.push_back(store::UpdateCommand(n, expected));
      }
    }
    // Copied out first, because the node itself is moved into the map in the same call.
    std::string id = n.id();
    nodes.emplace(std::move(id), std::move(n));
  }

  auto services = store.FindServices();
  auto tasks = store.ListTasks();
  std::map<std::string, std::vector<Task>> by_service;
  std::map<std::string, int> load;
  for (const auto& t : tasks) {
    // Tasks told to stop or already ended take no room on a node, so they don't count when the
    // least loaded one is chosen.
    if (!t.node_id().empty() && t.desired_state() <= api::RUNNING && !IsTerminal(t.status().state())) {
      ++load[t.node_id()];
    }
    by_service[t.service_id()].push_back(t);
  }
  for (auto& n : nodes) load[n.first];

  for (const auto& svc : services) {
    auto cmd = ServicePass(svc, std::move(by_service[svc.id()]), nodes, load, options_, clock).Run();
    // Empty commands are dropped, so a store with nothing to change yields an empty plan.
    if (cmd.actions_size() > 0) out.push_back(std::move(cmd));
  }

  // The reaper: tasks of removed services are stopped, then dropped; tasks of removed nodes
  // are dropped; of the finished tasks that were replaced, a few are kept per slot.
  api::StoreCommand reap;
  std::set<std::string> live_services;
  for (const auto& s : services) live_services.insert(s.id());
  std::map<std::pair<std::string, std::string>, std::vector<const Task*>> history;
  // Names the task by its ID alone and, unlike the updates, sets no expected version.
  auto remove = [&](const Task& t) {
    auto* a = reap.add_actions();
    a->set_kind(api::StoreAction::REMOVE);
    a->mutable_task();
    a->set_remove_id(t.id());
  };
  for (const auto& t : tasks) {
    if (!t.node_id().empty() && !nodes.contains(t.node_id())) {
      remove(t);
    } else if (!live_services.contains(t.service_id())) {
      if (Finished(t, nodes)) {
        remove(t);
      } else if (t.desired_state() < api::REMOVE) {
        // Tested so that the request to stop is written once; after that the reaper waits for the
        // task to finish.
        Task next = t;
        next.set_desired_state(api::REMOVE);
        auto* a = reap.add_actions();
        a->set_kind(api::StoreAction::UPDATE);
        a->set_expected_version(t.meta().version().index());
        *a->mutable_task() = std::move(next);
      }
    } else if (t.desired_state() > api::RUNNING && Finished(t, nodes)) {
      // Tasks of global services carry slot 0 and are grouped by node: slot 2 gives "2", a global
      // task on w1 gives "w1".
      std::string key = t.node_id().empty() || t.slot() != 0 ? std::to_string(t.slot()) : t.node_id();
      history[{t.service_id(), key}].push_back(&t);
    }
  }
  for (auto& [_, hs] : history) {
    if (static_cast<int>(hs.size()) <= options_.task_history) continue;
    std::sort(hs.begin(), hs.end(), [](const Task* a, const Task* b) { return Newer(*a, *b); });
    // Sorted newest first, so the oldest go: with 7 finished tasks and a history of 5, those at
    // index 5 and 6 are removed.
    for (std::size_t i = static_cast<std::size_t>(options_.task_history); i < hs.size(); ++i) remove(*hs[i]);
  }
  if (reap.actions_size() > 0) out.push_back(std::move(reap));
  return out;
}

}  // namespace platform::orchestration::manager

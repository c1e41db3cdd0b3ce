// The leader's decisions, as one pure pass over the store: node-down detection, the global and
// replicated orchestrators (with the update supervisor's replacement of old tasks and the
// restart supervisor's retries), the scheduler, the update status and the task reaper. A pass
// returns the writes to propose; the leader loop (manager.h) proposes them and runs the next
// pass, so a refused write is simply decided again.
//
//   Reconciler r(options);
//   for (auto& cmd : r.Plan(store, liveness, clock_now)) Propose(cmd);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orchestration/api/store.pb.h"
#include "platform/orchestration/store/store.h"

namespace platform::orchestration::manager {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  // Nodes heartbeat this often; a node silent for `missed_heartbeats` periods is DOWN.
  std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(5);
  int missed_heartbeats = 3;
  // The wait before restarting a task whose policy gives no delay; it doubles with every
  // consecutive failure of the same slot, up to `max_restart_delay`.
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds max_restart_delay = std::chrono::seconds(60);
  // Finished tasks kept per slot (replicated) or node (global) for ListTasks.
  int task_history = 5;
};

// When the leader last heard from each node (heartbeat or session start).
class Liveness {
 public:
  virtual ~Liveness() = default;
  virtual std::optional<SteadyClock::time_point> LastSeen(std::string_view node_id) const = 0;
};

struct Clock {
  SteadyClock::time_point steady;              // for heartbeats
  std::chrono::system_clock::time_point wall;  // for task timestamps and restart delays
  // When this manager became leader: nodes it has not heard from yet count as heard then.
  SteadyClock::time_point leader_since;
};

class Reconciler {
 public:
  explicit Reconciler(Options options) : options_(options) {}

  // Each command stands alone (one per node-down, per service, and for the reaper), so a
  // write refused because a record moved on does not hold back the others.
  std::vector<api::StoreCommand> Plan(const store::Store& store, const Liveness& liveness, const Clock& clock) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Whether a task's state is final (COMPLETE and after).
bool IsTerminal(api::TaskState state);

}  // namespace platform::orchestration::manager

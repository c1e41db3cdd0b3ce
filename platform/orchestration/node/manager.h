// A manager node: the Raft member with its encrypted store, the node CA, the peer port (mutual
// TLS gRPC: CA, membership, the Raft tunnel, the dispatcher, forwarded control calls) and the
// local control socket; while it leads, the orchestration loop; and, like every node, an agent
// running the tasks placed on it. It bootstraps a cluster, joins one with a manager token,
// restarts on its directory or recovers it as a new one-manager cluster.
//
//   Manager m(ManagerSettings{.name = "c1", .state_dir = dir, .socket = sock,
//                             .bind = "127.0.0.1:4242", .advertise = "127.0.0.1:4242"});
//   if (auto st = m.Start(ctx); !st) ...;
//   m.WaitReady(ctx);  ...  m.Stop(ctx);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/exec/exec.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/store/store.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {

using core::Context;
using core::Status;

struct ManagerSettings {
  std::string name;       // the host name recorded for the node
  std::string state_dir;  // the node's own directory
  std::string socket;     // the local control socket
  std::string bind = "0.0.0.0:4242";
  std::string advertise;  // how the other managers reach this one; defaults to bind
  // Joining: the address of any manager and the cluster's manager token.
  std::string join_address;
  std::string join_token;
  // Unlocks the state at rest on restart and join; made at bootstrap when auto-lock is on.
  std::string unlock_key;
  bool auto_lock_managers = true;
  // Restart as a new one-manager cluster keeping every record.
  bool force_new_cluster = false;
  std::map<std::string, std::string> engine_labels;
  // Raft entries between snapshots of the store. libraft keeps the entries since the last
  // snapshot in memory, and a record may be half a megabyte, so this stays small.
  unsigned snapshot_interval = 256;
  // Runs the tasks placed on this manager; without one, every task is "unknown task kind".
  exec::Executor* executor = nullptr;
  // How often nodes heartbeat (a node silent for three periods is DOWN), and the first wait
  // before a failed task is restarted when its policy gives none.
  std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(5);
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(5);
  // How long the node certificates this manager signs are valid. Every node renews its own at
  // about half its lifetime.
  std::chrono::seconds cert_lifetime = std::chrono::hours(24 * 90);
};

class Manager {
 public:
  explicit Manager(ManagerSettings settings);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Bootstraps, joins, restarts or recovers; ctx bounds only the start.
  Status Start(const Context& ctx);
  // Ready: a leader is known, the cluster object exists and the local socket serves.
  bool Ready() const;
  Status WaitReady(const Context& ctx) const;
  // Hands leadership over when it can, then ends every server and Raft.
  Status Stop(const Context& ctx);
  // Ends at once, as a crash would (tests).
  void Kill();
  // Closes Raft under the running node, as a fault inside it would; the node then ends by
  // itself with an error (tests).
  void KillRaft();
  // Cuts the node off from its peers, or lets it back (tests).
  void SetCutOff(bool cut);
  // The error that ended the node; none while running or after a clean stop. A manager ends by
  // itself when its Raft stops under it or the cluster removes it.
  std::optional<core::Error> Err() const;
  // Whether the node has ended: stopped, killed, or ended by itself.
  bool Ended() const;

  std::string NodeId() const;
  // The node's current certificate, key and cluster CA (renewals included).
  tunnel::Credentials Credentials() const;
  std::string UnlockKey() const;
  bool IsLeader() const;
  const store::Store& Store() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::orchestration::node

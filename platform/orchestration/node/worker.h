// A worker node: it joins with the cluster's worker token (getting a worker certificate from
// the managers' CA), or restarts on its directory, and then runs its agent: a session with the
// leader and the tasks placed on it. Workers hold no cluster state.
//
//   Worker w({.name = "proxy1", .state_dir = dir, .join_address = "10.0.0.1:4242",
//             .join_token = token, .executor = &executor});
//   w.Start(ctx);  w.WaitReady(ctx);  ...  w.Stop(ctx);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/exec/exec.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {

using core::Context;
using core::Status;

struct WorkerSettings {
  std::string name;  // the host name recorded for the node
  std::string state_dir;
  std::string join_address;
  std::string join_token;
  exec::Executor* executor = nullptr;
};

class Worker {
 public:
  explicit Worker(WorkerSettings settings);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Joins or restarts, then opens the session in the background; ctx bounds only the start.
  Status Start(const Context& ctx);
  // Ready once the first session with the leader is open.
  bool Ready() const;
  Status WaitReady(const Context& ctx) const;
  // Stops every task and the session.
  Status Stop(const Context& ctx);
  // The error that ended the worker by itself (the cluster removed it); none while it runs or
  // after a clean stop.
  std::optional<core::Error> Err() const;
  // Whether the worker has ended: stopped, or ended by itself with its tasks stopped.
  bool Ended() const;
  std::string NodeId() const;
  // The node's current certificate, key and cluster CA (renewals included).
  tunnel::Credentials Credentials() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::orchestration::node

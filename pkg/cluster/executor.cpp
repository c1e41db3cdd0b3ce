/*
 * Holds the node record behind a shared lock, written by Configure and copied out by CurrentNode,
 * while Describe and Controller read only the maps fixed at construction.
 */
#include "pkg/cluster/executor.h"

#include <mutex>

namespace ombrix::cluster {

using platform::core::Failf;
using platform::core::Result;
using platform::core::Status;

Result<orch_api::EngineDescription> Executor::Describe(const platform::core::Context&) {
  orch_api::EngineDescription d;
  for (const auto& [k, v] : labels_) (*d.mutable_labels())[k] = v;
  return d;
}

Status Executor::Configure(const platform::core::Context&, const orch_api::Node& node) {
  std::unique_lock lock(mu_);
  currentNode_ = node;
  return platform::core::Ok();
}

// A task without a generic spec and one of an unregistered kind end in the same error.
Result<std::unique_ptr<exec::TaskController>> Executor::Controller(const orch_api::Task& task,
                                                                   const exec::ConfigGetter& configs) {
  if (task.spec().has_generic()) {
    if (auto it = factories_.find(task.spec().generic().kind()); it != factories_.end()) {
      return it->second(task, *this, configs);
    }
  }
  return Failf("{}", exec::kUnknownTaskKind);
}

Result<orch_api::Node> Executor::CurrentNode() const {
  std::shared_lock lock(mu_);
  if (!currentNode_) return Failf("executor not configured");
  // The copy is made before the lock is released, so a later Configure cannot change it.
  return *currentNode_;
}

}  // namespace ombrix::cluster

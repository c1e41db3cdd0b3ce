// The node's task executor: it describes the node to the managers by its engine labels, keeps
// the node's own record, and builds one task controller per task with the factory registered
// for the task's generic runtime kind.
//
//   Executor executor({{"dynamic", NewDynamicController}}, {{"role", "ingress"}});
//   WorkerSettings s{..., .executor = &executor};
//
// The layer's agent calls it from its own threads: the record is guarded by a lock; factories
// and labels are fixed at construction and read without one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/orchestration/exec/exec.h"

namespace ombrix::cluster {

namespace exec = platform::orchestration::exec;
namespace orch_api = platform::orchestration::api;

class Executor;

// Builds the controller of one task. `configs` serves the records the task references, as the
// layer's agent received them with the assignment.
using ControllerFactory = std::function<platform::core::Result<std::unique_ptr<exec::TaskController>>(
    const orch_api::Task& task, Executor& executor, const exec::ConfigGetter& configs)>;

class Executor final : public exec::Executor {
 public:
  Executor(std::map<std::string, ControllerFactory, std::less<>> factories, std::map<std::string, std::string> labels)
      : factories_(std::move(factories)), labels_(std::move(labels)) {}

  // Only the engine labels: no host name, platform or resources. Never fails.
  platform::core::Result<orch_api::EngineDescription> Describe(const platform::core::Context& ctx) override;
  platform::core::Status Configure(const platform::core::Context& ctx, const orch_api::Node& node) override;
  // The factory's result for a generic task of a known kind; "unknown task kind" otherwise.
  platform::core::Result<std::unique_ptr<exec::TaskController>> Controller(const orch_api::Task& task,
                                                                           const exec::ConfigGetter& configs) override;

  // The record last given to Configure, or "executor not configured".
  platform::core::Result<orch_api::Node> CurrentNode() const;
  const std::map<std::string, std::string>& Labels() const { return labels_; }

 private:
  const std::map<std::string, ControllerFactory, std::less<>> factories_;
  const std::map<std::string, std::string> labels_;
  mutable std::shared_mutex mu_;
  std::optional<orch_api::Node> currentNode_;
};

}  // namespace ombrix::cluster

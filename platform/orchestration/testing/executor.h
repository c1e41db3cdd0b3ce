// An executor for tests: it reports the labels it was given and runs two task kinds. A
// "record" task records its payload and the data of the records it references, then
// completes; a "loop" task stays in Wait until its context ends. Other kinds are rejected.
//
//   RecordingExecutor e({{"role", "ingress"}});
//   node::WorkerSettings s{..., .executor = &e};
//   ... e.Last()->payload == "p1" ...
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/orchestration/exec/exec.h"

namespace platform::orchestration::testing {

class RecordingExecutor final : public exec::Executor {
 public:
  struct Applied {
    std::string task_id;
    std::string payload;
    std::vector<std::string> configs;  // the referenced records' data, in reference order
  };

  explicit RecordingExecutor(std::map<std::string, std::string> labels);

  core::Result<api::EngineDescription> Describe(const core::Context& ctx) override;
  core::Status Configure(const core::Context& ctx, const api::Node& node) override;
  core::Result<std::unique_ptr<exec::TaskController>> Controller(const api::Task& task,
                                                                 const exec::ConfigGetter& configs) override;

  std::vector<Applied> Records() const;
  std::optional<Applied> Last() const;
  // "loop" tasks now inside Wait.
  int Looping() const;
  std::optional<api::Node> CurrentNode() const;

  struct State;

 private:
  std::map<std::string, std::string> labels_;
  exec::Factories factories_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::orchestration::testing

/*
 * Builds a controller for each task through factories keyed by kind and keeps what happened in one
 * State that tests can inspect from another thread. The factory lambdas and loop controllers hold
 * that State by shared pointer, so a controller still has it if the executor is destroyed first.
 * One mutex guards the whole State, and the accessors return copies made under it.
 */
#include "platform/orchestration/testing/executor.h"

namespace platform::orchestration::testing {

struct RecordingExecutor::State {
  mutable std::mutex mu;
  std::vector<Applied> records;
  int looping = 0;
  std::optional<api::Node> node;
};

namespace {

class LoopController final : public exec::WaitController {
 public:
  explicit LoopController(std::shared_ptr<RecordingExecutor::State> s) : s_(std::move(s)) {}
  core::Status Wait(const core::Context& ctx) override {
    {
      // The lock covers only the count and is released before blocking; otherwise Looping and the
      // other accessors would hang until the task ended.
      std::lock_guard lock(s_->mu);
      ++s_->looping;
    }
    ctx.Wait();
    std::lock_guard lock(s_->mu);
    --s_->looping;
    return core::Ok();
  }

 private:
  std::shared_ptr<RecordingExecutor::State> s_;
};

}  // namespace

RecordingExecutor::RecordingExecutor(std::map<std::string, std::string> labels)
    : labels_(std::move(labels)), state_(std::make_shared<State>()) {
  factories_.Register(
      "record",
      [s = state_](const api::Task& task,
                   const exec::ConfigGetter& configs) -> core::Result<std::unique_ptr<exec::TaskController>> {
        // Recording happens here, while the controller is being built, so the no-op controller
        // returned below has nothing left to do. A task with payload "p1" that references c1 and
        // c2 yields one entry with "p1" and two data strings in that order.
        Applied a{.task_id = task.id(), .payload = task.spec().generic().payload().value(), .configs = {}};
        for (const auto& ref : task.spec().configs()) {
          auto c = configs.Get(ref.config_id());
          // Returning before the push means a task with an unreadable reference leaves no partial
          // entry.
          if (!c) return core::Failure(core::Error::Wrap("unable to read task records", c.error()));
          a.configs.push_back(c->spec().data());
        }
        std::lock_guard lock(s->mu);
        s->records.push_back(std::move(a));
        return std::make_unique<exec::NoopController>();
      });
  factories_.Register(
      "loop",
      [s = state_](const api::Task&, const exec::ConfigGetter&) -> core::Result<std::unique_ptr<exec::TaskController>> {
        return std::make_unique<LoopController>(s);
      });
}

core::Result<api::EngineDescription> RecordingExecutor::Describe(const core::Context&) {
  api::EngineDescription d;
  for (const auto& [k, v] : labels_) (*d.mutable_labels())[k] = v;
  return d;
}

core::Status RecordingExecutor::Configure(const core::Context&, const api::Node& node) {
  std::lock_guard lock(state_->mu);
  state_->node = node;
  return core::Ok();
}

core::Result<std::unique_ptr<exec::TaskController>> RecordingExecutor::Controller(const api::Task& task,
                                                                                  const exec::ConfigGetter& configs) {
  return factories_.Build(task, configs);
}

std::vector<RecordingExecutor::Applied> RecordingExecutor::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::optional<RecordingExecutor::Applied> RecordingExecutor::Last() const {
  std::lock_guard lock(state_->mu);
  // Calling back() on an empty vector is undefined, so having no records is reported as nullopt.
  if (state_->records.empty()) return std::nullopt;
  return state_->records.back();
}

int RecordingExecutor::Looping() const {
  std::lock_guard lock(state_->mu);
  return state_->looping;
}

std::optional<api::Node> RecordingExecutor::CurrentNode() const {
  std::lock_guard lock(state_->mu);
  return state_->node;
}

}  // namespace platform::orchestration::testing

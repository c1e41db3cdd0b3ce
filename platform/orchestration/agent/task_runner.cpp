/*
 * Drives one task's controller through its states on a thread that the constructor starts and the
 * destructor stops and joins. Run copies the record, builds the controller, takes it through
 * Prepare, Start and Wait, then parks until the task is released, told to stop, or the node stops.
 * Update, Release and Stop steer it from outside that thread: they change the record or the flags
 * under mu_, cancel the context Wait blocks on, and notify the condition variable after unlocking.
 */
#include "platform/orchestration/agent/task_runner.h"

#include <set>

#include "platform/orchestration/logsink/logsink.h"
#include "platform/orchestration/store/store.h"

namespace platform::orchestration::agent {
namespace {

constexpr auto kStepTimeout = std::chrono::seconds(30);

// The records a task may read: only those it references.
class TaskConfigs final : public exec::ConfigGetter {
 public:
  TaskConfigs(std::shared_ptr<const exec::ConfigSet> set, const api::Task& task) : set_(std::move(set)) {
    // The IDs are copied once, so a later Update of the record does not change what this getter
    // lets through. The transparent comparator lets Get look up a string_view without building a
    // string.
    for (const auto& ref : task.spec().configs()) allowed_.insert(ref.config_id());
  }
  core::Result<api::Config> Get(std::string_view id) const override {
    if (!allowed_.contains(id)) return core::Failf("config {} is not referenced by the task", id);
    return set_->Get(id);
  }

 private:
  std::shared_ptr<const exec::ConfigSet> set_;
  std::set<std::string, std::less<>> allowed_;
};

}  // namespace

TaskRunner::TaskRunner(api::Task task, exec::Executor& executor, std::shared_ptr<const exec::ConfigSet> configs,
                       Report report)
    : task_id_(task.id()),
      task_(std::move(task)),
      executor_(executor),
      configs_(std::move(configs)),
      report_(std::move(report)) {
  std::tie(life_, end_life_) = core::WithCancel(core::Context());
  // A no-op until Run reaches Wait, so Update, Release and Stop can call end_wait_ at any stage.
  end_wait_ = [] {};
  // Started last, because Run reads the members set above as soon as the thread exists.
  thread_ = std::thread([this] { Run(); });
}

TaskRunner::~TaskRunner() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void TaskRunner::Update(const api::Task& task) {
  std::unique_lock lock(mu_);
  bool desired_changed = task.desired_state() != task_.desired_state();
  task_ = task;
  // A null controller means it is not built yet or already being closed. The call is made with mu_
  // held, which keeps Run from clearing the pointer and closing the controller in the middle of
  // it.
  if (desired_changed && controller_ != nullptr) {
    auto [ctx, cancel] = core::WithTimeout(life_, kStepTimeout);
    (void)controller_->Update(ctx, task);
    cancel();
  }
  if (StopWanted()) end_wait_();
  lock.unlock();
  cv_.notify_all();
}

void TaskRunner::Release() {
  std::unique_lock lock(mu_);
  released_ = true;
  end_wait_();
  lock.unlock();
  cv_.notify_all();
}

void TaskRunner::Stop() {
  std::unique_lock lock(mu_);
  node_stopping_ = true;
  end_wait_();
  end_life_();
  lock.unlock();
  cv_.notify_all();
}

bool TaskRunner::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool TaskRunner::StopWanted() const { return released_ || node_stopping_ || task_.desired_state() > api::RUNNING; }

void TaskRunner::Set(api::TaskState state, std::string message, std::string err) {
  {
    std::lock_guard lock(mu_);
    // The lock ends before report_ runs, so the callback may call into this runner without
    // deadlocking on mu_.
    if (node_stopping_) return;
  }
  api::TaskStatus st;
  st.set_state(state);
  st.set_message(std::move(message));
  st.set_err(std::move(err));
  *st.mutable_timestamp() = store::Now();
  report_(task_id_, st);
}

void TaskRunner::WaitReleased() {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a notification sent before this call is not lost.
  cv_.wait(lock, [this] { return released_ || node_stopping_ || task_.desired_state() > api::RUNNING; });
}

void TaskRunner::Run() {
  api::Task task;
  {
    std::lock_guard lock(mu_);
    task = task_;
  }
  auto finish = [this] {
    std::lock_guard lock(mu_);
    done_ = true;
  };
  const TaskConfigs configs(configs_, task);
  auto built = executor_.Controller(task, configs);
  if (!built) {
    logsink::Log(logsink::Level::kWarn, "task rejected", {{"task_id", task.id()}, {"error", built.error().What()}});
    Set(api::REJECTED, "rejected", built.error().What());
    WaitReleased();
    finish();
    return;
  }
  std::unique_ptr<exec::TaskController> controller = std::move(*built);
  {
    std::lock_guard lock(mu_);
    controller_ = controller.get();
  }
  Set(api::ACCEPTED, "accepted");

  auto step = [&](api::TaskState before, api::TaskState after, const char* what,
                  core::Status (exec::TaskController::*call)(const core::Context&)) -> bool {
    {
      // Release does not cancel life_, so a Prepare under way runs to its end or timeout; this
      // check then keeps Start from being called.
      std::lock_guard lock(mu_);
      if (StopWanted()) return false;
    }
    Set(before, what);
    auto [ctx, cancel] = core::WithTimeout(life_, kStepTimeout);
    auto st = ((*controller).*call)(ctx);
    cancel();
    if (!st) {
      Set(api::FAILED, std::string(what) + " failed", st.error().What());
      return false;
    }
    Set(after, what);
    return true;
  };

  bool failed_or_stopped = !step(api::PREPARING, api::READY, "preparing", &exec::TaskController::Prepare) ||
                           !step(api::STARTING, api::RUNNING, "starting", &exec::TaskController::Start);
  bool ran = false;
  core::Status waited;
  if (!failed_or_stopped) {
    core::Context wait_ctx;
    {
      std::lock_guard lock(mu_);
      core::CancelFunc cancel;
      std::tie(wait_ctx, cancel) = core::WithCancel(life_);
      end_wait_ = cancel;
      // A stop that came between Start and this block called the old no-op, so it has to be tested
      // again or Wait would not end.
      if (StopWanted()) end_wait_();
    }
    waited = controller->Wait(wait_ctx);
    ran = true;
  }

  bool stop_wanted;
  bool node_stopping;
  {
    std::lock_guard lock(mu_);
    stop_wanted = StopWanted();
    node_stopping = node_stopping_;
  }
  // Built on a fresh context, because Stop has already cancelled life_ and Shutdown would start
  // with a dead context.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), kStepTimeout);
  // A step that failed without a stop request matches none of these branches: FAILED was already
  // reported inside step.
  if (stop_wanted) {
    // Wait ended because the task must stop (or never started): shut the controller down.
    auto st = controller->Shutdown(ctx);
    if (!st) (void)controller->Terminate(ctx);
    if (!node_stopping) Set(api::SHUTDOWN, "shutdown");
  } else if (ran && waited) {
    Set(api::COMPLETE, "finished");
  } else if (ran) {
    Set(api::FAILED, "task failed", waited.error().What());
  }
  cancel();

  WaitReleased();
  bool removing;
  {
    std::lock_guard lock(mu_);
    removing = !node_stopping_;
  }
  auto [rctx, rcancel] = core::WithTimeout(core::Context(), kStepTimeout);
  // A stopping node skips Remove and goes straight to Close.
  if (removing) (void)controller->Remove(rctx);
  rcancel();
  {
    std::lock_guard lock(mu_);
    controller_ = nullptr;
  }
  controller->Close();
  finish();
}

}  // namespace platform::orchestration::agent

// One task's life on its node, on a thread of its own: the executor builds its controller
// (REJECTED when it cannot), then Prepare, Start and Wait, each state reported as it is
// reached. Wait's context ends when the desired state passes RUNNING or the node stops; the
// controller is then shut down. Once the task is no longer assigned, Remove and Close.
//
//   TaskRunner r(task, executor, configs, report);   // starts at once
//   r.Update(newer_record);  ...  r.Release();       // no longer assigned
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/orchestration/api/types.pb.h"
#include "platform/orchestration/exec/exec.h"

namespace platform::orchestration::agent {

class TaskRunner {
 public:
  using Report = std::function<void(const std::string& task_id, const api::TaskStatus& status)>;

  TaskRunner(api::Task task, exec::Executor& executor, std::shared_ptr<const exec::ConfigSet> configs, Report report);
  // Stops the task as the node stopping would, and waits for the thread.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // A newer record of the task from the node's assignments.
  void Update(const api::Task& task);
  // The task left the node's assignments: stop it if it runs, then Remove and Close.
  void Release();
  // The node stops: Wait's context ends and the controller is shut down and closed; nothing
  // more is reported.
  void Stop();
  // Whether the thread has finished.
  bool Done() const;

 private:
  void Run();
  void Set(api::TaskState state, std::string message, std::string err = {});
  bool StopWanted() const;  // under mu_
  void WaitReleased();

  // The task's ID never changes, so reports read it without the lock while Update replaces
  // the record under it.
  const std::string task_id_;
  api::Task task_;  // under mu_
  exec::Executor& executor_;
  std::shared_ptr<const exec::ConfigSet> configs_;
  Report report_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool node_stopping_ = false;
  bool done_ = false;
  exec::TaskController* controller_ = nullptr;  // while it may take Update calls
  core::Context life_;
  core::CancelFunc end_life_;
  core::CancelFunc end_wait_;
  std::thread thread_;
};

}  // namespace platform::orchestration::agent

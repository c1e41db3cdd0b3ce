// What a node runs tasks with: the Executor the cluster code supplies, the TaskController it
// builds per task, and the ConfigGetter that serves the records a task references. The agent
// (on every node) drives these; the factories for task kinds are registered by name.
//
//   Factories f;
//   f.Register("provider", [](const api::Task& t, const ConfigGetter& c) { ... });
//   auto controller = f.Build(task, configs);   // "unknown task kind" for others
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace platform::orchestration::exec {

using core::Context;
using core::Result;
using core::Status;

// The error of a task whose kind has no factory; the task is rejected and retried later.
inline constexpr std::string_view kUnknownTaskKind = "unknown task kind";

// The configuration records that reached the node with its tasks. Thread-safe.
class ConfigGetter {
 public:
  virtual ~ConfigGetter() = default;
  virtual Result<api::Config> Get(std::string_view id) const = 0;
};

// One task's life on a node. The agent calls Prepare, Start and Wait in turn; Update, Shutdown,
// Terminate and Remove may come while Wait runs. Wait returns when the task ends (a nil
// status means COMPLETE) or its context ends; the agent cancels that context when the desired
// state passes RUNNING or the node stops, then calls Shutdown. Close releases what is left.
class TaskController {
 public:
  virtual ~TaskController() = default;
  virtual Status Update(const Context& ctx, const api::Task& task) = 0;
  virtual Status Prepare(const Context& ctx) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Wait(const Context& ctx) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
  virtual Status Terminate(const Context& ctx) = 0;
  virtual Status Remove(const Context& ctx) = 0;
  virtual void Close() = 0;
};

// A controller whose whole work is its Wait (a loop until the task's context ends): every other
// call succeeds at once.
class WaitController : public TaskController {
 public:
  Status Update(const Context&, const api::Task&) override { return core::Ok(); }
  Status Prepare(const Context&) override { return core::Ok(); }
  Status Start(const Context&) override { return core::Ok(); }
  Status Shutdown(const Context&) override { return core::Ok(); }
  Status Terminate(const Context&) override { return core::Ok(); }
  Status Remove(const Context&) override { return core::Ok(); }
  void Close() override {}
};

// A controller with nothing to run: every call succeeds and Wait returns at once, so the task
// completes. Factories that do their work while building return it.
class NoopController final : public WaitController {
 public:
  Status Wait(const Context&) override { return core::Ok(); }
};

// What the node's owner supplies.
class Executor {
 public:
  virtual ~Executor() = default;
  // The engine labels this node reports (the host name comes from the node's settings).
  virtual Result<api::EngineDescription> Describe(const Context& ctx) = 0;
  // Called on every change of the node's own record.
  virtual Status Configure(const Context& ctx, const api::Node& node) = 0;
  // A controller for the task's generic kind, or kUnknownTaskKind. A factory error fails the
  // task, so its restart policy applies.
  virtual Result<std::unique_ptr<TaskController>> Controller(const api::Task& task, const ConfigGetter& configs) = 0;
};

using Factory = std::function<Result<std::unique_ptr<TaskController>>(const api::Task&, const ConfigGetter&)>;

// Task-kind factories by name. Thread-safe.
class Factories {
 public:
  void Register(std::string kind, Factory factory);
  Result<std::unique_ptr<TaskController>> Build(const api::Task& task, const ConfigGetter& configs) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Factory, std::less<>> factories_;
};

// Records held in memory, as an agent keeps those its assignments carry.
class ConfigSet final : public ConfigGetter {
 public:
  void Put(api::Config config);
  void Remove(std::string_view id);
  // Drops every record whose ID is not in `ids`.
  void Retain(const std::set<std::string, std::less<>>& ids);
  Result<api::Config> Get(std::string_view id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, api::Config, std::less<>> configs_;
};

}  // namespace platform::orchestration::exec

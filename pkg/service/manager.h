// Manager: schedules, updates, lists, removes and waits for services of the orchestration
// layer through its control API. It keeps no state: every call asks the delegate for the
// control client afresh, so one Manager is shared by every task of the process.
//
//   Manager services(socket);
//   services.Schedule(ctx, NewStaticSpec(config, "ingress").value());
//   services.WaitServiceUpdated(ctx, "static-ingress", std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cluster/store.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace ombrix::service {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// What the consumers of Manager use of it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Creates the service named in the definition, or replaces the definition of the one
  // of that name (the replaced one stays as the service's previous definition).
  virtual Status Schedule(const Context& ctx, const api::ServiceSpec& spec) = 0;
  // Removes the service of that name if there is one.
  virtual Status Unschedule(const Context& ctx, const std::string& name) = 0;
  // The service of that name; none (and no error) when there is none.
  virtual Result<std::optional<api::Service>> GetService(const Context& ctx, const std::string& name) = 0;
  // Returns once the named service's last update has finished; fails on a timeout of the
  // context, an unknown service or an update state other than UPDATING and COMPLETED. The
  // first look is one poll interval after the call.
  virtual Status WaitServiceUpdated(const Context& ctx, const std::string& name, std::chrono::milliseconds poll) = 0;
};

class Manager final : public Scheduler {
 public:
  explicit Manager(std::shared_ptr<cluster::ControlDelegate> ctl) : ctl_(std::move(ctl)) {}

  Status Schedule(const Context& ctx, const api::ServiceSpec& spec) override;
  Status Unschedule(const Context& ctx, const std::string& name) override;
  Result<std::optional<api::Service>> GetService(const Context& ctx, const std::string& name) override;
  Status WaitServiceUpdated(const Context& ctx, const std::string& name, std::chrono::milliseconds poll) override;

  Result<std::vector<api::Service>> GetServices(const Context& ctx);
  Result<std::vector<api::Task>> GetTasks(const Context& ctx);
  Status RemoveServiceByID(const Context& ctx, const std::string& id);

 private:
  Result<std::vector<api::Service>> listByName(const Context& ctx, const std::string& name);

  std::shared_ptr<cluster::ControlDelegate> ctl_;
};

}  // namespace ombrix::service

// The "collector" service: one task, on a controller, that publishes the cluster information
// (nodes and platform) to the ingress proxies every 15 s, as the "clusterinfo-ingress"
// propagation service.
//
//   services.Schedule(ctx, NewSpec());
//   factories["collector"] = NewControllerFactory(services, std::make_shared<info::Manager>(svc), logger);
#pragma once

#include <chrono>
#include <memory>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/executor.h"
#include "pkg/info/info.h"
#include "pkg/service/manager.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::service::collector {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kServiceName = "collector";
inline constexpr std::string_view kTaskKind = "collector";

// Where the cluster information comes from; info::Manager implements it.
class infoGetter {
 public:
  virtual ~infoGetter() = default;
  virtual Result<info::Info> GetInfo(const Context& ctx) = 0;
};

class InfoManager final : public infoGetter {
 public:
  explicit InfoManager(std::shared_ptr<info::Manager> manager) : manager_(std::move(manager)) {}
  Result<info::Info> GetInfo(const Context& ctx) override { return manager_->GetInfo(ctx); }

 private:
  std::shared_ptr<info::Manager> manager_;
};

// Name "collector", one replica on a controller, the placeholder payload.
api::ServiceSpec NewSpec();

// How often the information is published; shorter in tests.
struct Timings {
  std::chrono::milliseconds publishInterval{15000};
};

class Controller final : public platform::orchestration::exec::WaitController {
 public:
  Controller(std::shared_ptr<infoGetter> cluster, std::shared_ptr<Scheduler> sched, engine::log::Logger logger,
             Timings timings = {});

  // Publishes every interval (the first one interval after the start) until the context
  // ends; every failure is logged and retried at the next tick; never fails.
  Status Wait(const Context& ctx) override;

 private:
  void publish(const Context& ctx);

  std::shared_ptr<infoGetter> cluster_;
  std::shared_ptr<Scheduler> sched_;
  engine::log::Logger logger_;
  Timings timings_;
};

cluster::ControllerFactory NewControllerFactory(std::shared_ptr<Scheduler> sched, std::shared_ptr<infoGetter> cluster,
                                                engine::log::Logger logger, Timings timings = {});

}  // namespace ombrix::service::collector

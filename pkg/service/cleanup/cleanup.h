// The "cleanup" service: one task, on a controller, that every 10 minutes removes from the
// cluster each proxy node that has been down for longer than the grace period (1 hour unless
// the static configuration's cluster.cleanup section says otherwise). Controllers are never
// removed, whatever their state.
//
//   services.Schedule(ctx, *NewSpec(std::chrono::hours(1)));
//   factories["cleanup"] = NewControllerFactory(std::make_shared<ClusterNodes>(service), logger);
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/store.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::service::cleanup {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kServiceName = "cleanup";
inline constexpr std::string_view kTaskKind = "cleanup";
inline constexpr std::chrono::hours kDefaultGracePeriod{1};

// The task's payload, as JSON {"GracePeriod": <nanoseconds>}.
struct Config {
  std::chrono::nanoseconds GracePeriod{0};
};

// Lists and removes nodes; the cluster Service implements it (ClusterNodes).
class NodeService {
 public:
  virtual ~NodeService() = default;
  virtual Result<std::vector<api::Node>> GetNodes(const Context& ctx, const cluster::NodeFilter& filter) = 0;
  virtual Status RemoveNode(const Context& ctx, const std::string& id) = 0;
};

class ClusterNodes final : public NodeService {
 public:
  explicit ClusterNodes(std::shared_ptr<cluster::Service> service) : service_(std::move(service)) {}
  Result<std::vector<api::Node>> GetNodes(const Context& ctx, const cluster::NodeFilter& filter) override {
    return service_->GetNodes(ctx, filter);
  }
  Status RemoveNode(const Context& ctx, const std::string& id) override { return service_->RemoveNode(ctx, id); }

 private:
  std::shared_ptr<cluster::Service> service_;
};

// Name "cleanup", one replica on a controller, the JSON of Config as payload.
Result<api::ServiceSpec> NewSpec(std::chrono::nanoseconds gracePeriod);

// How often the controller sweeps; shorter in tests.
struct Timings {
  std::chrono::milliseconds sweepInterval{std::chrono::minutes(10)};
};

class Controller final : public platform::orchestration::exec::WaitController {
 public:
  // A grace period of zero or less means kDefaultGracePeriod.
  Controller(std::shared_ptr<NodeService> svc, engine::log::Logger logger, std::chrono::nanoseconds gracePeriod,
             Timings timings = {});

  // Sweeps every interval (the first one interval after the start) until the context ends;
  // never fails.
  Status Wait(const Context& ctx) override;

  // One sweep: removes the workers that are down and whose record has not changed for longer
  // than the grace period (in whole seconds). Each removal is logged once it succeeded.
  void removeDownProxies(std::chrono::nanoseconds gracePeriod);

  std::chrono::nanoseconds GracePeriod() const { return gracePeriod_; }

 private:
  std::shared_ptr<NodeService> svc_;
  engine::log::Logger logger_;
  std::chrono::nanoseconds gracePeriod_;
  Timings timings_;
};

cluster::ControllerFactory NewControllerFactory(std::shared_ptr<NodeService> svc, engine::log::Logger logger,
                                                Timings timings = {});

}  // namespace ombrix::service::cleanup

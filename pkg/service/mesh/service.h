// The "mesh" service: one task, on a controller, that runs the mesh configuration loop. A
// configuration watcher merges the engine's internal configuration, the mesh proxies' base
// configuration and, with a mesh section, the mesh controller's configurations, and applies
// each merged result to the mesh proxies ("dynamic-mesh"); each topology the mesh controller
// builds is propagated to the ingress proxies ("meshtopology-ingress"), at most once per 2 s.
//
//   services.Schedule(ctx, *NewSpec(meshStaticConfig));
//   factories["mesh"] = NewControllerFactory(meshNamespace, chunkStore, kChunkSize, services, logger);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "mesh/pkg/controller/controller.h"
#include "mesh/pkg/topology/topology.h"
#include "pkg/cluster/executor.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/config/static/static.h"
#include "pkg/service/manager.h"
#include "pkg/service/propagate/dynamic.h"
#include "pkg/service/propagate/specs.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::service::mesh {

namespace controller = ::mesh::controller;
namespace topology = ::mesh::topology;
namespace propagate = ::ombrix::service::propagate;

namespace api = platform::orchestration::api;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kServiceName = "mesh";
inline constexpr std::string_view kTaskKind = "mesh";
inline constexpr std::string_view kKindMeshTopology = propagate::kKindMeshTopology;

// Name "mesh", one replica on a controller, the mesh proxy static configuration's JSON as payload.
Result<api::ServiceSpec> NewSpec(const ombrix::config::static_::Config& config);

// "meshtopology-<role>" on the nodes of `role`, the topology's JSON as payload.
Result<api::ServiceSpec> NewMeshTopologySpec(const topology::Topology& t, const std::string& role);

// The mesh controller's settings from a mesh section: the port ranges start at 5000, 10000 and
// 15000 with the section's limits, and the mesh namespace is always ignored.
controller::Config MeshControllerConfig(const ombrix::config::static_::MeshConfig& mesh, const std::string& ns);

// Where a mesh proxy reaches its own ping handler: its "drovane" entry point over loopback when
// that entry point listens on every address, else on the address it listens on. Without a
// usable "drovane" entry point, the default API port on loopback.
std::string ReadinessURL(const ombrix::config::static_::Config& meshStatic);

// Waits and bounds of one run; shorter in tests.
struct Timings {
  std::chrono::milliseconds stopTimeout{30000};
  std::chrono::milliseconds throttleFirst{2000};
  std::chrono::milliseconds propagationInterval{2000};
  // Where the in-cluster connection reads its token and authority.
  std::string accountDir{engine::provider::kubernetes::k8s::kServiceAccountDir};
};

class Controller final : public platform::orchestration::exec::WaitController {
 public:
  Controller(ombrix::config::static_::Config cfg, std::string ns,
             std::shared_ptr<ombrix::service::propagate::DynamicApplier> applier,
             std::shared_ptr<ombrix::service::Scheduler> sched, engine::log::Logger logger, Timings timings = {});

  // Runs the loop until the context ends. Fails only when a mesh section is configured and its
  // port ranges are unusable or the Kubernetes clients cannot be made.
  Status Wait(const platform::core::Context& ctx) override;

 private:
  ombrix::config::static_::Config cfg_;
  std::string namespace_;
  std::shared_ptr<ombrix::service::propagate::DynamicApplier> applier_;
  std::shared_ptr<ombrix::service::Scheduler> sched_;
  engine::log::Logger logger_;
  Timings timings_;
};

ombrix::cluster::ControllerFactory NewControllerFactory(std::string ns,
                                                        std::shared_ptr<ombrix::config::chunker::Store> chunks,
                                                        std::int64_t chunkSize,
                                                        std::shared_ptr<ombrix::service::Scheduler> sched,
                                                        engine::log::Logger logger, Timings timings = {});

}  // namespace ombrix::service::mesh

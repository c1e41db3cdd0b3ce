// The task kinds each node runs, registered by kind before the node's executor is built. The
// controllers configure proxies only through these tasks: an ingress proxy takes "dynamic",
// "static", "clusterinfo", "acmechallenges" and "meshtopology"; a mesh proxy "dynamic" and
// "static"; a controller "cleanup", "collector", "provider" and (with a Kubernetes token
// store) "mesh".
//
//   TaskFactories factories;
//   RegisterIngressTaskFactories(factories, pieces);
//   cluster::Executor executor(std::move(factories), labels);
//
// A kind is registered only by the subsystem that runs it: a kind left out makes its tasks
// fail with "unknown task kind", visibly, instead of pretending to apply what they carry.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/log/logger.h"
#include "pkg/acme/manager.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/store.h"
#include "pkg/config/static/static.h"
#include "platform/orchestration/tunnel/tls.h"

namespace ombrix::config {
class DynamicManager;
}
#include "pkg/lunet/topology/store.h"

namespace ombrix::cmd::ombrix {

using TaskFactories = std::map<std::string, cluster::ControllerFactory, std::less<>>;

// The static configuration a proxy's engine starts on (drovane::ProxyDefaults), before the
// controllers send theirs.
::ombrix::config::static_::Config StartupStaticConfiguration();

// What an ingress proxy's task factories work on.
struct IngressPieces {
  // The configuration at start-up; the "static" and "dynamic" tasks replace it.
  ::ombrix::config::static_::Config startup;
  // The address the distributed features are served on.
  std::string distributedListen;
  engine::log::Logger logger;
};

// What a mesh proxy's task factories work on.
struct MeshPieces {
  ::ombrix::config::static_::Config startup;
  engine::log::Logger logger;
};

// What a controller's task factories work on: its cluster records over the node's control
// socket.
struct ControllerPieces {
  std::shared_ptr<cluster::ControlDelegate> control;
  // The node's certificate for dialling the proxies' features servers; empty until the node
  // has one.
  std::function<std::optional<platform::orchestration::tunnel::Credentials>()> credentials;
  // The Kubernetes namespace of the mesh controller service (the join-token store's, which may
  // be empty); absent, without a Kubernetes token store: no mesh service.
  std::optional<std::string> meshNamespace;
  // The cluster store of ACME accounts and certificates (also the control API's).
  std::shared_ptr<acme::Manager> acme;
  engine::log::Logger logger;
  // The applied dynamic configuration, which the provider service reads and the control API
  // writes; made over `control` when absent.
  std::shared_ptr<config::DynamicManager> dynamicConfigs = {};
  // How often the cleanup service sweeps.
  std::chrono::milliseconds cleanupInterval = std::chrono::minutes(10);
};

void RegisterIngressTaskFactories(TaskFactories& factories, IngressPieces& pieces);
void RegisterMeshTaskFactories(TaskFactories& factories, MeshPieces& pieces);
void RegisterControllerTaskFactories(TaskFactories& factories, ControllerPieces& pieces);
// An ingress proxy's "meshtopology" kind: each received topology goes to `topologies`, which
// must outlive the node's executor.
void RegisterMeshTopologyTaskFactory(TaskFactories& factories, lunet::topology::Store& topologies,
                                     engine::log::Logger logger);

}  // namespace ombrix::cmd::ombrix

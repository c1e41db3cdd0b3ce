#include "pkg/cmd/ombrix/tasks.h"

#include "pkg/config/chunker/chunker.h"
#include "pkg/config/manager.h"
#include "pkg/service/manager.h"
#include "pkg/service/mesh/service.h"
#include "pkg/service/propagate/controllers.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/provider/provider.h"

namespace ombrix::cmd::ombrix {

namespace static_ = engine::config::static_;

static_::Configuration StartupStaticConfiguration() {
  static_::Configuration cfg;
  cfg.Global = static_::Global{.CheckNewVersion = true, .SendAnonymousUsage = false};
  cfg.ServersTransport = static_::ServersTransport{};
  cfg.ServersTransport->MaxIdleConnsPerHost = 200;
  cfg.Providers = static_::Providers{};
  cfg.Providers->ProvidersThrottleDuration = std::chrono::seconds(2);
  return cfg;
}

// The proxy-node server's kinds ("dynamic", "static", "clusterinfo") come with drovane::ProxyNode;
// the ACME-challenge and mesh-topology task controllers register theirs here.
void RegisterIngressTaskFactories(TaskFactories&, IngressPieces&) {}

// The proxy-node server's "dynamic" and "static" kinds come with drovane::ProxyNode; further
// mesh kinds register here.
void RegisterMeshTaskFactories(TaskFactories&, MeshPieces&) {}

// The provider service runs here; the cleanup and collector services (and, with a mesh
// namespace, the mesh controller service) register their kinds here too.
void RegisterControllerTaskFactories(TaskFactories& factories, ControllerPieces& pieces) {
  auto store = std::make_shared<cluster::Store>(pieces.control);
  auto services = std::make_shared<service::Manager>(pieces.control);
  auto dynamicConfigs = std::make_shared<config::DynamicManager>(std::make_shared<config::ClusterRecords>(store));
  factories.emplace(
      std::string(service::provider::kTaskKind),
      service::provider::NewControllerFactory(services, std::make_shared<config::chunker::ClusterStore>(store),
                                              config::chunker::kChunkSize, dynamicConfigs, pieces.logger));
  // The mesh controller service runs only in a Kubernetes cluster, in the join-token store's
  // namespace.
  if (!pieces.meshNamespace.empty()) {
    factories.emplace(std::string(service::mesh::kTaskKind),
                      service::mesh::NewControllerFactory(pieces.meshNamespace,
                                                          std::make_shared<config::chunker::ClusterStore>(store),
                                                          config::chunker::kChunkSize, services, pieces.logger));
  }
}

void RegisterMeshTopologyTaskFactory(TaskFactories& factories, lunet::topology::Store& topologies,
                                     engine::log::Logger logger) {
  factories.emplace(std::string(service::propagate::kKindMeshTopology),
                    service::propagate::NewMeshTopologyControllerFactory(
                        topologies, std::make_shared<service::propagate::VersionGate>(), std::move(logger)));
}

}  // namespace ombrix::cmd::ombrix

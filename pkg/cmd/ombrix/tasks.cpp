#include "pkg/cmd/ombrix/tasks.h"

#include "pkg/config/chunker/chunker.h"
#include "pkg/config/manager.h"
#include "pkg/distributed/inflightreq/inflightreq.h"
#include "pkg/service/manager.h"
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
  service::provider::DistributedLimits limits{
      .nodes = std::make_shared<distributed::inflightreq::ClusterNodeLister>(
          std::make_shared<cluster::Service>(pieces.control)),
      .configs = std::make_shared<distributed::inflightreq::ClusterConfigStore>(store),
      .creds = [getter = pieces.credentials] {
        auto creds = getter ? getter() : std::nullopt;
        return creds ? distributed::api::TransportCredentials::FromNode(*creds)
                     : distributed::api::TransportCredentials::Insecure();
      }};
  factories.emplace(std::string(service::provider::kTaskKind),
                    service::provider::NewControllerFactory(
                        services, std::make_shared<config::chunker::ClusterStore>(store), config::chunker::kChunkSize,
                        dynamicConfigs, pieces.logger, {}, std::move(limits)));
}

}  // namespace ombrix::cmd::ombrix

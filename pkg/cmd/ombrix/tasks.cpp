/*
 * Fills the map of task factories that a node's executor is built from. For a controller, a single
 * set of record, node and service accessors is made over the node's control delegate, and the
 * registered factories share them through shared pointers. The ingress and mesh registrations add
 * nothing to the map, and the topology kind has its own call because it needs a topology store
 * instead of the pieces.
 */
#include "pkg/cmd/ombrix/tasks.h"

#include "engine/pkg/provider/acme/provider.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/config/manager.h"
#include "pkg/distributed/inflightreq/inflightreq.h"
#include "pkg/drovane/acme/stores.h"
#include "pkg/drovane/proxy.h"
#include "pkg/info/info.h"
#include "pkg/service/cleanup/cleanup.h"
#include "pkg/service/collector/collector.h"
#include "pkg/service/manager.h"
#include "pkg/service/mesh/service.h"
#include "pkg/service/propagate/controllers.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/provider/provider.h"
#include "pkg/tls/manager.h"

namespace ombrix::cmd::ombrix {

::ombrix::config::static_::Config StartupStaticConfiguration() { return drovane::ProxyDefaults(); }

// The proxy-node server's kinds ("dynamic", "static", "clusterinfo", "acmechallenges") come with
// drovane::ProxyNode; the mesh-topology task controller registers its own here.
void RegisterIngressTaskFactories(TaskFactories&, IngressPieces&) {}

// The proxy-node server's "dynamic" and "static" kinds come with drovane::ProxyNode; further
// mesh kinds register here.
void RegisterMeshTaskFactories(TaskFactories&, MeshPieces&) {}

// The cleanup, collector and provider services run here; with a mesh namespace, the mesh
// controller service registers its kind here too.
void RegisterControllerTaskFactories(TaskFactories& factories, ControllerPieces& pieces) {
  auto store = std::make_shared<cluster::Store>(pieces.control);
  auto nodes = std::make_shared<cluster::Service>(pieces.control);
  auto services = std::make_shared<service::Manager>(pieces.control);
  // The manager made here is written back into the caller's pieces, so whoever reads
  // pieces.dynamicConfigs afterwards gets the same object that the provider factory holds.
  if (!pieces.dynamicConfigs) {
    pieces.dynamicConfigs = std::make_shared<config::DynamicManager>(std::make_shared<config::ClusterRecords>(store));
  }
  auto certificates = std::make_shared<tls::CertificateManager>(std::make_shared<tls::ClusterStore>(store));
  // emplace keeps an entry that is already there: a kind registered earlier stays, and the factory
  // built here is dropped without an error.
  factories.emplace(std::string(service::cleanup::kTaskKind),
                    service::cleanup::NewControllerFactory(std::make_shared<service::cleanup::ClusterNodes>(nodes),
                                                           pieces.logger, {.sweepInterval = pieces.cleanupInterval}));
  factories.emplace(
      std::string(service::collector::kTaskKind),
      service::collector::NewControllerFactory(
          services, std::make_shared<service::collector::InfoManager>(std::make_shared<info::Manager>(nodes)),
          pieces.logger));
  service::provider::ACMEOptions acme{.manager = nullptr,
                                      .http = engine::provider::acme::ClientOptionsFromEnvironment()};
  // Without an ACME manager acme.manager stays null, and the provider kind is registered all the
  // same.
  if (pieces.acme) acme.manager = std::make_shared<drovane::acme::ClusterManager>(pieces.acme);
  service::provider::DistributedLimits limits{
      .nodes = std::make_shared<distributed::inflightreq::ClusterNodeLister>(nodes),
      .configs = std::make_shared<distributed::inflightreq::ClusterConfigStore>(store),
      .creds = [getter = pieces.credentials] {
        // The getter is copied into the lambda and asked on each call, not at registration, so a
        // certificate the node obtains later is picked up. A missing getter and a node without a
        // certificate both lead to insecure credentials.
        auto creds = getter ? getter() : std::nullopt;
        return creds ? distributed::api::TransportCredentials::FromNode(*creds)
                     : distributed::api::TransportCredentials::Insecure();
      }};
  // acme and limits are moved from here and must not be used below; the stores and managers are
  // shared and stay usable.
  factories.emplace(std::string(service::provider::kTaskKind),
                    service::provider::NewControllerFactory(
                        services, std::make_shared<config::chunker::ClusterStore>(store), config::chunker::kChunkSize,
                        std::move(acme), certificates, pieces.dynamicConfigs, pieces.logger, {}, std::move(limits)));
  // The mesh controller service runs only in a Kubernetes cluster, in the join-token store's
  // namespace.
  if (pieces.meshNamespace) {
    // The test above is for presence, not content: a namespace that is present but empty still
    // registers the kind.
    factories.emplace(std::string(service::mesh::kTaskKind),
                      service::mesh::NewControllerFactory(*pieces.meshNamespace,
                                                          std::make_shared<config::chunker::ClusterStore>(store),
                                                          config::chunker::kChunkSize, services, pieces.logger));
  }
}

void RegisterMeshTopologyTaskFactory(TaskFactories& factories, lunet::topology::Store& topologies,
                                     engine::log::Logger logger) {
  // Each registration makes its own version gate, so two maps filled by this function do not share
  // one.
  factories.emplace(std::string(service::propagate::kKindMeshTopology),
                    service::propagate::NewMeshTopologyControllerFactory(
                        topologies, std::make_shared<service::propagate::VersionGate>(), std::move(logger)));
}

}  // namespace ombrix::cmd::ombrix

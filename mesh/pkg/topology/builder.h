// Builder: the topology of one moment from the informers' caches: services, the ready pods
// behind them (from their endpoints), traffic splits with their backends and incoming pods, and
// traffic targets applied to each destination service. Every build starts from nothing.
//
//   Builder b(services, endpoints, pods, splits, logger);
//   b.trafficTargetLister = targets;   // with access control
//   auto topology = b.Build(filter);
//
// A build runs on the mesh controller's one worker; it reads the caches and never changes them.
#pragma once

#include <optional>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "mesh/pkg/k8s/objects.h"
#include "mesh/pkg/k8s/resource_filter.h"
#include "mesh/pkg/topology/topology.h"

namespace mesh::topology {

namespace kube = engine::provider::kubernetes::k8s;

// What the mesh controller builds its topology with.
class TopologyBuilder {
 public:
  virtual ~TopologyBuilder() = default;
  virtual platform::core::Result<Topology> Build(const k8s::ResourceFilter& filter) const = 0;
};

class Builder final : public TopologyBuilder {
 public:
  Builder(kube::Lister<k8s::Service> services, kube::Lister<k8s::Endpoints> endpoints, kube::Lister<k8s::Pod> pods,
          kube::Lister<k8s::TrafficSplit> splits, engine::log::Logger log)
      : serviceLister(std::move(services)),
        endpointsLister(std::move(endpoints)),
        podLister(std::move(pods)),
        trafficSplitLister(std::move(splits)),
        logger(std::move(log)) {}

  platform::core::Result<Topology> Build(const k8s::ResourceFilter& filter) const override;

  kube::Lister<k8s::Service> serviceLister;
  kube::Lister<k8s::Endpoints> endpointsLister;
  kube::Lister<k8s::Pod> podLister;
  // Set only with access control; without them a build has no traffic targets.
  std::optional<kube::Lister<k8s::TrafficTarget>> trafficTargetLister{};
  kube::Lister<k8s::TrafficSplit> trafficSplitLister;
  std::optional<kube::Lister<k8s::HTTPRouteGroup>> httpRouteGroupLister{};
  std::optional<kube::Lister<k8s::TCPRoute>> tcpRoutesLister{};
  engine::log::Logger logger;
};

}  // namespace mesh::topology

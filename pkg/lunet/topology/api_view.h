// The mesh topology as the cluster API's mesh endpoints read it: keys as text, the service
// annotations already read into traffic type, scheme and middlewares. An ingress proxy hands
// the API an `APIView` over the store the "meshtopology" tasks update.
//
//   Store topologies;
//   APIView view(topologies);
//   auto api = drovane::api::NewClusterAPIBuilder(&view);
#pragma once

#include "pkg/drovane/api/mesh/topology.h"
#include "pkg/lunet/topology/store.h"

namespace ombrix::lunet::topology {

// The API's form of `t`. An annotation that does not read leaves its field empty (an invalid
// traffic type or scheme "", invalid middleware annotations no middlewares); the topology
// builder has already recorded those errors on the service.
drovane::api::mesh::Topology ToAPITopology(const Topology& t);

class APIView final : public drovane::api::mesh::TopologyGetter {
 public:
  // `store` must outlive the view.
  explicit APIView(const Getter& store) : store_(store) {}
  drovane::api::mesh::Topology Get() const override { return ToAPITopology(store_.Get()); }

 private:
  const Getter& store_;
};

}  // namespace ombrix::lunet::topology

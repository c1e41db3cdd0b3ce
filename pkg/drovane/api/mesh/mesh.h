// The mesh endpoints of the cluster API: overview, services (searched and paged), one service
// with its incoming and outgoing connections, and the topology's errors. Without a mesh
// section in the static configuration they answer 400. A null getter reads as an empty
// topology (an ingress proxy that has received none yet).
//
//   router.Methods({"GET"}).Path("/api/mesh/services").Handler(mesh::GetServices(config, topology));
#pragma once

#include "pkg/config/static/static.h"
#include "pkg/drovane/api/mesh/topology.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::api::mesh {

// `topology` must outlive the handlers.
platform::http::HandlerPtr GetOverview(const config::static_::Config& config, const TopologyGetter* topology);
platform::http::HandlerPtr GetServices(const config::static_::Config& config, const TopologyGetter* topology);
platform::http::HandlerPtr GetService(const config::static_::Config& config, const TopologyGetter* topology);
platform::http::HandlerPtr GetErrors(const config::static_::Config& config, const TopologyGetter* topology);

}  // namespace ombrix::drovane::api::mesh

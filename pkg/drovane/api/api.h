// The cluster API of an ingress proxy: "api@internal" answers the cluster endpoints, the
// version, the configuration errors, the mesh endpoints, the "/api/ingress/<x>" redirects and
// the dashboard, and hands every other request (other paths, other methods) to the engine API.
// One router is built for every applied runtime configuration.
//
//   auto router = api::NewRouter(config, runtime, &infoStore, topology);
//   router->NotFoundHandler = engineAPI;
#pragma once

#include <memory>

#include "engine/pkg/config/runtime/runtime.h"
#include "lib/mux/mux.h"
#include "pkg/config/static/static.h"
#include "pkg/drovane/api/mesh/topology.h"
#include "pkg/drovane/service/service.h"
#include "pkg/info/info.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::api {

// `info` and `topology` (either may be null) must outlive the router.
std::shared_ptr<lib::mux::Router> NewRouter(const config::static_::Config& config,
                                            std::shared_ptr<const ::engine::config::runtime::Configuration> rt,
                                            const info::Getter* info, const mesh::TopologyGetter* topology);

// "/api/version": {"Version":...,"Codename":...}.
platform::http::HandlerPtr GetVersion();

// The builder the ingress proxy's service factory calls for every runtime configuration.
service::ClusterAPIBuilder NewClusterAPIBuilder(const mesh::TopologyGetter* topology = nullptr);

}  // namespace ombrix::drovane::api

// The cluster endpoints of the cluster API: the overview (node counts, platform, mesh), the
// nodes with an optional role filter, and the nodes that are not ready as errors. Each
// request reads the cluster information through the getter at that moment.
//
//   router.Methods({"GET"}).Path("/api/cluster/nodes").Handler(cluster::GetNodes(&store));
#pragma once

#include "pkg/config/static/static.h"
#include "pkg/info/info.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::api::cluster {

// `info` must outlive the handlers.
platform::http::HandlerPtr GetOverview(const config::static_::Config& config, const info::Getter* info);
platform::http::HandlerPtr GetNodes(const info::Getter* info);
platform::http::HandlerPtr GetErrors(const info::Getter* info);

}  // namespace ombrix::drovane::api::cluster

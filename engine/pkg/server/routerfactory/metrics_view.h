// What the Prometheus series state keeps of one applied configuration: the static
// configuration's entry points and every HTTP service of the dynamic one with its server URLs.
// Whoever applies dynamic configurations on a proxy hands it on after each one:
//
//   metrics::SetDynamicConfig(routerfactory::MetricsView(static_config.EntryPoints, dynamic));
#pragma once

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/entrypoints.h"
#include "engine/pkg/metrics/prometheus.h"

namespace engine::server::routerfactory {

metrics::DynamicConfig MetricsView(const config::static_::EntryPoints& entry_points,
                                   const config::dynamic::Configuration& conf);

}  // namespace engine::server::routerfactory

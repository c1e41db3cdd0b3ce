/*
 * Collects the names of the entry points and, for each HTTP service, its server URLs into the view
 * that metrics use.
 */
#include "engine/pkg/server/routerfactory/metrics_view.h"

namespace engine::server::routerfactory {

metrics::DynamicConfig MetricsView(const config::static_::EntryPoints& entry_points,
                                   const config::dynamic::Configuration& conf) {
  metrics::DynamicConfig view;
  for (const auto& [name, ep] : entry_points) view.entryPoints.insert(name);
  if (!conf.HTTP) return view;
  for (const auto& [name, service] : conf.HTTP->Services) {
    // Creates the entry before the checks, so a service without a load balancer is still listed,
    // with no URLs.
    auto& urls = view.services[name];
    if (!service || !service->LoadBalancer) continue;
    for (const auto& server : service->LoadBalancer->Servers) urls.insert(server.URL);
  }
  return view;
}

}  // namespace engine::server::routerfactory

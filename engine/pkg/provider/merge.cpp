/*
 * Joins many configurations into one in two phases. Merge first walks them in key order and offers
 * each service, router and middleware to the Add function of its kind, while a kindTracker per
 * kind notes who defined a name and whether the Add function refused it. Once all have been
 * walked, every refused name is logged and removed from the result. Services may grow by pooling
 * servers; routers and middlewares must match exactly.
 */
#include "engine/pkg/provider/merge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <vector>

#include "engine/pkg/log/log.h"

namespace engine::provider {

namespace dynamic = config::dynamic;

namespace {

// A service pools its servers into the stored one when both carry load balancers that agree
// on everything but the servers.
template <typename S>
bool addService(types::Map<std::optional<S>>& services, const std::string& name, const std::optional<S>& service) {
  auto it = services.find(name);
  if (it == services.end()) {
    // The first definition is stored as it is, even when the optional is empty, and later ones are
    // measured against it.
    services.emplace(name, service);
    return true;
  }
  std::optional<S>& stored = it->second;
  // With either side empty there is nothing to pool, so the two agree only when both are empty.
  // The next line likewise asks for full equality when a load balancer is missing on either side.
  if (!stored || !service) return stored == service;
  if (!stored->LoadBalancer || !service->LoadBalancer) return *stored == *service;
  // Refuses before any server is appended, which keeps the stored service unchanged on a conflict.
  if (!stored->LoadBalancer->Mergeable(*service->LoadBalancer)) return false;
  // Servers are appended in walk order and not compared: pooling {a} with {a, b} gives {a, a, b}.
  for (const auto& server : service->LoadBalancer->Servers) stored->LoadBalancer->Servers.push_back(server);
  return true;
}

// Routers and middlewares: the first definition stays; a later one must equal it.
template <typename R>
bool addEqual(types::Map<std::optional<R>>& items, const std::string& name, const std::optional<R>& item) {
  auto it = items.find(name);
  if (it == items.end()) {
    items.emplace(name, item);
    return true;
  }
  return it->second == item;
}

// One kind of item: who defined each name, and which names are in conflict.
struct kindTracker {
  // Holds the configuration keys for each name in walk order, including keys whose definition was
  // accepted, so the log can list everyone involved and not just the one that clashed.
  std::map<std::string, std::vector<std::string>> definers;
  // A set, so a name refused several times is logged and removed once.
  std::set<std::string> conflicts;

  template <typename Items, typename AddFn>
  void walk(const std::string& key, const Items& items, AddFn add) {
    for (const auto& [name, item] : items) {
      // Recorded before the attempt, so the refused key is listed too and drop finds an entry for
      // each conflict.
      definers[name].push_back(key);
      if (!add(name, item)) conflicts.insert(name);
    }
  }

  // Logs each conflict with its definers, "[a b c]", and removes the name from `result`.
  template <typename Items>
  void drop(const platform::core::Context& ctx, Items& result, std::string_view field, std::string_view message) {
    for (const auto& name : conflicts) {
      log::FromContext(ctx)
          .WithField(std::string(field), name)
          .Errorf("{} in [{}]", message, fmt::join(definers[name], " "));
      // Takes out the whole entry. If a and b pooled their servers and c then clashed, the servers
      // of a and b go as well.
      result.erase(name);
    }
  }
};

}  // namespace

bool AddService(dynamic::HTTPConfiguration& section, const std::string& name,
                const std::optional<dynamic::Service>& service) {
  return addService(section.Services, name, service);
}
bool AddServiceTCP(dynamic::TCPConfiguration& section, const std::string& name,
                   const std::optional<dynamic::TCPService>& service) {
  return addService(section.Services, name, service);
}
bool AddServiceUDP(dynamic::UDPConfiguration& section, const std::string& name,
                   const std::optional<dynamic::UDPService>& service) {
  return addService(section.Services, name, service);
}
// Routers never pool: two items that share a router name must define it identically, whereas their
// services may differ in servers.
bool AddRouter(dynamic::HTTPConfiguration& section, const std::string& name,
               const std::optional<dynamic::Router>& router) {
  return addEqual(section.Routers, name, router);
}
bool AddRouterTCP(dynamic::TCPConfiguration& section, const std::string& name,
                  const std::optional<dynamic::TCPRouter>& router) {
  return addEqual(section.Routers, name, router);
}
bool AddRouterUDP(dynamic::UDPConfiguration& section, const std::string& name,
                  const std::optional<dynamic::UDPRouter>& router) {
  return addEqual(section.Routers, name, router);
}
bool AddMiddleware(dynamic::HTTPConfiguration& section, const std::string& name,
                   const std::optional<dynamic::Middleware>& middleware) {
  return addEqual(section.Middlewares, name, middleware);
}

dynamic::Configuration Merge(const platform::core::Context& ctx,
                             std::map<std::string, dynamic::Configuration> configurations) {
  dynamic::Configuration result = dynamic::EmptyConfiguration();
  // The references need all three sections to exist, which EmptyConfiguration provides; they point
  // into the result that is returned at the end.
  auto& http = *result.HTTP;
  auto& tcp = *result.TCP;
  auto& udp = *result.UDP;

  // Separate trackers keep kinds apart: a service and a router may share a name, and a conflict in
  // one leaves the other in place.
  kindTracker services, routers, tcp_services, tcp_routers, udp_services, udp_routers, middlewares;

  // std::map walks its keys in ascending byte order, which fixes the first definition.
  for (auto& [key, conf] : configurations) {
    if (conf.HTTP) {
      services.walk(key, conf.HTTP->Services, [&](auto& n, auto& s) { return AddService(http, n, s); });
      routers.walk(key, conf.HTTP->Routers, [&](auto& n, auto& r) { return AddRouter(http, n, r); });
    }
    if (conf.TCP) {
      tcp_services.walk(key, conf.TCP->Services, [&](auto& n, auto& s) { return AddServiceTCP(tcp, n, s); });
      tcp_routers.walk(key, conf.TCP->Routers, [&](auto& n, auto& r) { return AddRouterTCP(tcp, n, r); });
    }
    if (conf.UDP) {
      udp_services.walk(key, conf.UDP->Services, [&](auto& n, auto& s) { return AddServiceUDP(udp, n, s); });
      udp_routers.walk(key, conf.UDP->Routers, [&](auto& n, auto& r) { return AddRouterUDP(udp, n, r); });
    }
    if (conf.HTTP) {
      middlewares.walk(key, conf.HTTP->Middlewares, [&](auto& n, auto& m) { return AddMiddleware(http, n, m); });
    }
  }

  // Removal has to wait until every configuration has been walked. If keys 1, 2 and 3 define a
  // router as A, B and B, erasing the name at key 2 would let key 3 add B again as if it were
  // undisputed. Each kind is dropped on its own, so a router stays even when the service it names
  // is removed.
  services.drop(ctx, http.Services, "serviceName", "Service defined multiple times with different configurations");
  routers.drop(ctx, http.Routers, "routerName", "Router defined multiple times with different configurations");
  tcp_services.drop(ctx, tcp.Services, "serviceName",
                    "Service TCP defined multiple times with different configurations");
  tcp_routers.drop(ctx, tcp.Routers, "routerName", "Router TCP defined multiple times with different configurations");
  udp_services.drop(ctx, udp.Services, "serviceName",
                    "UDP service defined multiple times with different configurations");
  udp_routers.drop(ctx, udp.Routers, "routerName", "UDP router defined multiple times with different configurations");
  middlewares.drop(ctx, http.Middlewares, "middlewareName",
                   "Middleware defined multiple times with different configurations");
  return result;
}

}  // namespace engine::provider

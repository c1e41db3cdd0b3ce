/*
 * Builds the TCP and UDP routers and services from IngressRouteTCP and IngressRouteUDP resources.
 * Each loader walks the watched resources, derives a router name and hands the route's entries to
 * addRouteServices, which calls back into the protocol's load balancer builder; that one looks up
 * the Service, picks its port and turns the Endpoints into server addresses. Errors travel up as
 * Results until they are logged, and the affected entry is left out while its neighbours continue.
 * A router and its service share one name, which is what links them. Certificates found on the TCP
 * side are gathered in the caller's tls_configs map.
 */
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"

namespace engine::provider::kubernetes::crd {

using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// The ready addresses of the Endpoints named like the Service, on the endpoint port named like
// the Service port (carried over to later subsets that lack it).
template <typename ServerT>
Result<types::List<ServerT>> endpointServers(const Client& client, const std::string& ns, const std::string& name,
                                             const k8s::Service& svc, const k8s::ServicePort& port) {
  auto servers = types::List<ServerT>::Empty();
  // An ExternalName service points to a host outside the cluster, so Endpoints are not consulted:
  // host "db" with port 5432 gives the single server "db:5432".
  if (svc.Spec.Type == "ExternalName") {
    servers.push_back({.Address = fmt::format("{}:{}", svc.Spec.ExternalName, port.Port)});
    return servers;
  }
  auto eps = client.GetEndpoints(ns, name);
  if (!eps) return Failure(eps.error());
  if (!eps->Exists) return Failf("endpoints not found");
  if (eps->Object->Subsets.empty()) return Failf("subset not found");
  // Zero means that no port has been found yet. The variable is declared outside the loop so that
  // a subset without the named port reuses the last match: after "web" resolved to 8080, the
  // addresses of such a subset get 8080 too.
  int32_t endpoint_port = 0;
  for (const auto& subset : eps->Object->Subsets) {
    for (const auto& p : subset.Ports) {
      // Compared by name because the pods may listen on another number than the Service: port 80
      // named "web" can lead to endpoint port 8080. Where both names are empty they match as well.
      if (p.Name == port.Name) {
        endpoint_port = p.Port;
        break;
      }
    }
    // Can happen just before the first match. It fails the call even if a later subset would have
    // the port.
    if (endpoint_port == 0) return Failf("cannot define a port");
    for (const auto& addr : subset.Addresses) {
      servers.push_back({.Address = fmt::format("{}:{}", addr.IP, endpoint_port)});
    }
  }
  // The list may be empty when the subsets have ports but no addresses; that counts as success.
  return servers;
}

// Looks up the Service first, because the port's name, which endpointServers needs to search the
// Endpoints, is known just from there.
Result<types::List<dynamic::TCPServer>> loadTCPServers(const Client& client, const std::string& ns,
                                                       const v1alpha1::ServiceTCP& svc) {
  auto service = client.GetService(ns, svc.Name);
  if (!service) return Failure(service.error());
  if (!service->Exists) return Failf("service not found");
  auto port = getServicePort(service->Object.get(), svc.Port);
  if (!port) return Failure(port.error());
  return endpointServers<dynamic::TCPServer>(client, ns, svc.Name, *service->Object, *port);
}

Result<types::List<dynamic::UDPServer>> loadUDPServers(const Client& client, const std::string& ns,
                                                       const v1alpha1::ServiceUDP& svc) {
  auto service = client.GetService(ns, svc.Name);
  if (!service) return Failure(service.error());
  if (!service->Exists) return Failf("service not found");
  const auto& ports = service->Object->Spec.Ports;
  // UDP entries select the Service port by number, and the first port with that number is used.
  // Its name then selects the endpoint port.
  auto it = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.Port == svc.Port; });
  if (it == ports.end()) return Failf("service port not found");
  return endpointServers<dynamic::UDPServer>(client, ns, svc.Name, *service->Object, *it);
}

// Wraps the servers of one entry in a load balancer. An entry without a namespace belongs to the
// namespace of its route.
Result<dynamic::TCPService> createLoadBalancerServerTCP(const Client& client, const std::string& parent_ns,
                                                        const v1alpha1::ServiceTCP& svc) {
  const std::string ns = svc.Namespace.empty() ? parent_ns : svc.Namespace;
  auto servers = loadTCPServers(client, ns, svc);
  if (!servers) return Failure(servers.error());
  dynamic::TCPServersLoadBalancer lb;
  lb.Servers = std::move(*servers);
  // When unset, the load balancer keeps its own initial value instead of being given zero.
  if (svc.TerminationDelay) lb.TerminationDelay = *svc.TerminationDelay;
  return dynamic::TCPService{.LoadBalancer = std::move(lb)};
}

// UDP counterpart of createLoadBalancerServerTCP, with the same namespace fallback but no
// termination delay.
Result<dynamic::UDPService> createLoadBalancerServerUDP(const Client& client, const std::string& parent_ns,
                                                        const v1alpha1::ServiceUDP& svc) {
  const std::string ns = svc.Namespace.empty() ? parent_ns : svc.Namespace;
  auto servers = loadUDPServers(client, ns, svc);
  if (!servers) return Failure(servers.error());
  dynamic::UDPServersLoadBalancer lb;
  lb.Servers = std::move(*servers);
  return dynamic::UDPService{.LoadBalancer = std::move(lb)};
}

// Requires route.Spec.TLS to be set, which the caller checks. A TLS section without a secret name
// is valid and adds nothing.
Status getTLSTCP(const Context& ctx, const v1alpha1::IngressRouteTCP& route, const Client& client,
                 TLSConfigs& tls_configs) {
  if (route.Spec.TLS->SecretName.empty()) {
    log::FromContext(ctx).Debug("No secret name provided");
    return Ok();
  }
  const std::string key = route.Metadata.Namespace + "/" + route.Spec.TLS->SecretName;
  // Routes that share a secret fetch it once. A failed load is not recorded, so the next route
  // naming that secret tries again.
  if (tls_configs.contains(key)) return Ok();
  auto cert = getTLS(client, route.Spec.TLS->SecretName, route.Metadata.Namespace);
  if (!cert) return Failure(cert.error());
  tls_configs[key] = std::move(*cert);
  return Ok();
}

// Adds the services of one route: a single entry under the router's name, several as members
// of a weighted service under that name.
template <typename ServiceT, typename WRRT, typename Entry, typename Create>
void addRouteServices(const log::Logger& logger, const std::string& router_name, const types::List<Entry>& entries,
                      types::Map<std::optional<ServiceT>>& services, Create&& create) {
  // A router "prod-r" with the single entry "db" on port 5432 gets one service "prod-r". With a
  // second entry "db2" it gets "prod-r-db-5432" and "prod-r-db2-5432", and "prod-r" becomes the
  // weighted service that lists both.
  for (const auto& entry : entries) {
    auto svc = create(entry);
    if (!svc) {
      logger.WithField("serviceName", entry.Name)
          .WithField("servicePort", static_cast<int64_t>(entry.Port))
          .Errorf("Cannot create service: {}", svc.error().What());
      continue;
    }
    // Tests how many entries were declared, not how many succeeded: if one of two fails, the other
    // is still wrapped in a weighted service.
    if (entries.size() == 1) {
      services[router_name] = std::move(*svc);
      break;
    }
    const std::string member = fmt::format("{}-{}-{}", router_name, entry.Name, entry.Port);
    services[member] = std::move(*svc);
    auto& parent = services[router_name];
    // A later route of the same name meets the earlier route's plain service: the weighted
    // service replaces it.
    if (!parent || !parent->Weighted) parent = ServiceT{.Weighted = WRRT{}};
    // An entry without a weight counts as 1, so weights of 3 and unset share the traffic three to
    // one.
    parent->Weighted->Services.push_back({.Name = member, .Weight = entry.Weight.value_or(1)});
  }
}

}  // namespace

// Produces the TCP part of the configuration and adds the certificates it needs to tls_configs,
// which may already hold entries from elsewhere.
dynamic::TCPConfiguration Provider::loadIngressRouteTCPConfiguration(const Context& parent_ctx, const Client& client,
                                                                     TLSConfigs& tls_configs) const {
  dynamic::TCPConfiguration conf = dynamic::EmptyTCPConfiguration();
  for (const auto& route : client.GetIngressRouteTCPs()) {
    const auto& meta = route->Metadata;
    const Context ctx = log::With(parent_ctx, log::Str("ingress", meta.Name), log::Str("namespace", meta.Namespace));
    auto logger = log::FromContext(ctx);
    if (!Watched(meta)) continue;
    // With passthrough the encrypted stream goes to the backend untouched, so no certificate is
    // needed here. A failed load is logged, and the resource's routes are still built.
    if (route->Spec.TLS && !route->Spec.TLS->Passthrough) {
      if (auto st = getTLSTCP(ctx, *route, client, tls_configs); !st) {
        logger.Errorf("Error configuring TLS: {}", st.error().What());
      }
    }
    // Falls back to the name prefix when the resource has no final name.
    const std::string ingress_name = meta.Name.empty() ? meta.GenerateName : meta.Name;
    for (const auto& r : route->Spec.Routes) {
      if (r.Match.empty()) {
        logger.Error("Empty match rule");
        continue;
      }
      // The key comes from the rule and the resource name, not from the route's position as for
      // UDP. It can fail, in which case just this route is dropped.
      auto key = makeServiceKey(r.Match, ingress_name);
      if (!key) {
        logger.Error(key.error().What());
        continue;
      }
      const std::string router_name = meta.Namespace.empty() ? *key : meta.Namespace + "-" + *key;
      addRouteServices<dynamic::TCPService, dynamic::TCPWeightedRoundRobin>(
          logger, router_name, r.Services, conf.Services,
          [&](const v1alpha1::ServiceTCP& s) { return createLoadBalancerServerTCP(client, meta.Namespace, s); });
      dynamic::TCPRouter router{.EntryPoints = route->Spec.EntryPoints, .Service = router_name, .Rule = r.Match};
      if (const auto& tls = route->Spec.TLS) {
        auto& rt = router.TLS.emplace();
        rt.Passthrough = tls->Passthrough;
        rt.CertResolver = tls->CertResolver;
        rt.Domains = tls->Domains;
        if (tls->Options && !tls->Options->Name.empty()) {
          const auto& name = tls->Options->Name;
          // An '@' marks a name that already states its provider, such as "opts@file", and it is
          // used unchanged because a Kubernetes namespace has no meaning there. A plain "opts" in
          // namespace "prod" becomes "prod-opts".
          if (name.find('@') != std::string::npos) {
            if (!tls->Options->Namespace.empty()) {
              logger.WithField("TLSoptions", name)
                  .Warnf("namespace {:?} is ignored in cross-provider context", tls->Options->Namespace);
            }
            rt.Options = name;
          } else {
            const std::string ons = tls->Options->Namespace.empty() ? meta.Namespace : tls->Options->Namespace;
            rt.Options = ons.empty() ? name : ons + "-" + name;
          }
        }
      }
      conf.Routers[router_name] = std::move(router);
    }
  }
  return conf;
}

// UDP routes have neither a match rule nor TLS, so this needs no certificate map and no rule
// check.
dynamic::UDPConfiguration Provider::loadIngressRouteUDPConfiguration(const Context& parent_ctx,
                                                                     const Client& client) const {
  dynamic::UDPConfiguration conf = dynamic::EmptyUDPConfiguration();
  for (const auto& route : client.GetIngressRouteUDPs()) {
    const auto& meta = route->Metadata;
    const Context ctx = log::With(parent_ctx, log::Str("ingress", meta.Name), log::Str("namespace", meta.Namespace));
    auto logger = log::FromContext(ctx);
    if (!Watched(meta)) continue;
    const std::string ingress_name = meta.Name.empty() ? meta.GenerateName : meta.Name;
    for (std::size_t i = 0; i < route->Spec.Routes.size(); ++i) {
      // With no rule to derive a key from, the position in the list tells a resource's routes
      // apart: "dns-0", "dns-1". Reordering the routes therefore changes which router has which
      // name.
      const auto key = fmt::format("{}-{}", ingress_name, i);
      const std::string router_name = meta.Namespace.empty() ? key : meta.Namespace + "-" + key;
      addRouteServices<dynamic::UDPService, dynamic::UDPWeightedRoundRobin>(
          logger, router_name, route->Spec.Routes[i].Services, conf.Services,
          [&](const v1alpha1::ServiceUDP& s) { return createLoadBalancerServerUDP(client, meta.Namespace, s); });
      conf.Routers[router_name] = dynamic::UDPRouter{.EntryPoints = route->Spec.EntryPoints, .Service = router_name};
    }
  }
  return conf;
}

}  // namespace engine::provider::kubernetes::crd

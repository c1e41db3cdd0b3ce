/*
 * Turns IngressRoute and DrovaneService resources into HTTP routers and services. For each route
 * rule the loader derives a router name from the namespace, resource name and match, resolves the
 * middleware names, and has configBuilder store the services in the same configuration.
 * configBuilder resolves a reference either to a load balancer built from a Service and its
 * Endpoints, or to the bare name of another service. Names join the parts, so those stored and
 * those referenced must be formed by the same rules. Errors within a rule are logged and drop that
 * rule alone.
 */
#include <openssl/sha.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"
#include "engine/pkg/provider/normalize.h"
#include "platform/core/encoding.h"

namespace engine::provider::kubernetes::crd {

using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
using provider::Normalize;

namespace {
// Not checked at compile time, as it is passed through fmt::runtime: each use must supply exactly
// one argument, the namespace, which {:?} prints in quotes.
constexpr std::string_view kCrossProviderWarning = "namespace {:?} is ignored in cross-provider context";
// Must stay "@" followed by kProviderName: fullServiceName compares against that constant, while
// loadServers strips this suffix.
constexpr std::string_view kProviderSuffix = "@kubernetescrd";
}  // namespace

// Ten digest bytes give 20 hex digits, so the ingress name "web" yields a key of 24 characters.
// Only the rule is hashed, so the key is stable across rebuilds, and equal rules in one resource
// share a key.
Result<std::string> makeServiceKey(std::string_view rule, std::string_view ingress_name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rule.data()), rule.size(), digest);
  const std::string hex = platform::core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 10));
  return std::string(ingress_name) + "-" + hex;
}

// Splitting at the last "@" lets the name part contain others: "a@b@c" gives "a@b" and "c". A
// trailing "@" gives an empty provider, just as a name without "@" does.
std::pair<std::string, std::string> splitSvcNameProvider(std::string_view name) {
  auto at = name.rfind('@');
  if (at == std::string_view::npos) return {std::string(name), {}};
  return {std::string(name.substr(0, at)), std::string(name.substr(at + 1))};
}

// Before normalising, namespace "default" and name "api" with port 80 give "default-api-80", and
// with port 0 "default-api". Callers pass port 0 for a DrovaneService, and only then is an "@" in
// the name looked at.
std::string fullServiceName(const Context& ctx, const std::string& ns, const v1alpha1::LoadBalancerSpec& ref,
                            int32_t port) {
  if (port != 0) return Normalize(fmt::format("{}-{}-{}", ns, ref.Name, port));
  if (ref.Name.find('@') == std::string::npos) return Normalize(ns + "-" + ref.Name);
  auto [name, provider] = splitSvcNameProvider(ref.Name);
  // A reference to this very provider is a local one, so "api@kubernetescrd" resolves to
  // "default-api", the same as plain "api".
  if (provider == kProviderName) return Normalize(ns + "-" + name);
  if (!ref.Namespace.empty()) {
    log::FromContext(ctx).Warnf(fmt::runtime(kCrossProviderWarning), ref.Namespace);
  }
  // A service of another provider has no Kubernetes namespace, so "api@file" keeps its provider
  // and gets no prefix.
  return Normalize(name) + "@" + provider;
}

// Declared ports are searched first, so an ExternalName service with a matching port returns it
// with its name. Port 0 means that the reference set none, and it is refused before the search.
Result<k8s::ServicePort> getServicePort(const k8s::Service* svc, int32_t port) {
  if (!svc) return Failf("service is not defined");
  if (port == 0) return Failf("ingressRoute service port not defined");
  for (const auto& p : svc->Spec.Ports) {
    if (p.Port == port) return p;
  }
  if (svc->Spec.Type != "ExternalName") return Failf("service port not found: {}", port);
  const bool has_ports =
      std::any_of(svc->Spec.Ports.begin(), svc->Spec.Ports.end(), [](const auto& p) { return p.Port != 0; });
  if (has_ports) {
    log::Warnf("The port {} from IngressRoute doesn't match with ports defined in the ExternalName service {}/{}.",
               port, svc->Metadata.Namespace, svc->Metadata.Name);
  }
  // Only the number is set. With an empty port name and no scheme in the reference,
  // parseServiceProtocol then decides by number alone: 443 gives "https", anything else "http".
  return k8s::ServicePort{.Port = port};
}

// Without a scheme, port 443 is "https" under any name, and so is 8443 named "https-web", whereas
// 8443 named "web" is "http". "h2c" is never inferred; the reference has to ask for it.
Result<std::string> parseServiceProtocol(std::string_view scheme, std::string_view port_name, int32_t port) {
  if (scheme.empty()) return std::string(port == 443 || port_name.starts_with("https") ? "https" : "http");
  if (scheme == "h2c" || scheme == "http" || scheme == "https") return std::string(scheme);
  return Failf("invalid scheme {:?} specified", scheme);
}

Result<types::List<dynamic::Server>> configBuilder::loadServers(const std::string& parent_ns,
                                                                const v1alpha1::LoadBalancerSpec& ref) const {
  const std::string strategy = ref.Strategy.empty() ? "RoundRobin" : ref.Strategy;
  if (strategy != "RoundRobin") return Failf("load balancing strategy {} is not supported", strategy);
  // The reference's own namespace wins. nameAndService has already applied the same rule, so
  // repeating it here does not change the result on that path.
  const std::string ns = ref.Namespace.empty() ? parent_ns : ref.Namespace;
  std::string name = ref.Name;
  // The cluster knows the service by its bare name, so "api@kubernetescrd" is looked up as "api".
  if (name.ends_with(kProviderSuffix)) name.resize(name.size() - kProviderSuffix.size());
  auto svc = client_.GetService(ns, name);
  if (!svc) return Failure(svc.error());
  if (!svc->Exists) return Failf("kubernetes service not found: {}/{}", ns, name);
  auto port = getServicePort(svc->Object.get(), ref.Port);
  if (!port) return Failure(port.error());
  types::List<dynamic::Server> servers = types::List<dynamic::Server>::Empty();
  // An ExternalName service stands for a DNS name, so it yields a single server with that host and
  // no Endpoints are looked up.
  if (svc->Object->Spec.Type == "ExternalName") {
    auto scheme = parseServiceProtocol(ref.Scheme, port->Name, port->Port);
    if (!scheme) return Failure(scheme.error());
    servers.push_back({.URL = fmt::format("{}://{}:{}", *scheme, svc->Object->Spec.ExternalName, port->Port)});
    return servers;
  }
  auto eps = client_.GetEndpoints(ns, name);
  if (!eps) return Failure(eps.error());
  if (!eps->Exists) return Failf("endpoints not found for {}/{}", ns, name);
  if (eps->Object->Subsets.empty()) return Failf("subset not found for {}/{}", ns, name);
  int32_t endpoint_port = 0;
  for (const auto& subset : eps->Object->Subsets) {
    for (const auto& p : subset.Ports) {
      // Ports are matched by name because the numbers may differ: a service port 80 can lead to
      // 8080 on the pods. An unnamed service port matches an unnamed endpoint port, as both names
      // are empty.
      if (p.Name == port->Name) {
        endpoint_port = p.Port;
        break;
      }
    }
    if (endpoint_port == 0) return Failf("cannot define a port for {}/{}", ns, name);
    auto scheme = parseServiceProtocol(ref.Scheme, port->Name, port->Port);
    if (!scheme) return Failure(scheme.error());
    // A subset without addresses adds no server and is not an error, so the returned list may be
    // empty.
    for (const auto& addr : subset.Addresses) {
      servers.push_back({.URL = fmt::format("{}://{}:{}", *scheme, addr.IP, endpoint_port)});
    }
  }
  return servers;
}

Result<dynamic::Service> configBuilder::buildServersLB(const std::string& ns,
                                                       const v1alpha1::LoadBalancerSpec& ref) const {
  auto servers = loadServers(ns, ref);
  if (!servers) return Failure(servers.error());
  dynamic::ServersLoadBalancer lb;
  // Defaults go in first, so that the values taken from the reference below replace them.
  lb.SetDefaults();
  lb.Servers = std::move(*servers);
  // An unset value means true; an explicit false is kept.
  lb.PassHostHeader = ref.PassHostHeader.value_or(true);
  lb.ResponseForwarding = ref.ResponseForwarding;
  lb.Sticky = ref.Sticky;
  return dynamic::Service{.LoadBalancer = std::move(lb)};
}

// Returns a name and perhaps a service. When the service is present the caller must store it; when
// it is absent, the name refers to something defined elsewhere.
Result<std::pair<std::string, std::optional<dynamic::Service>>> configBuilder::nameAndService(
    const Context& parent_ctx, const std::string& parent_ns, const v1alpha1::LoadBalancerSpec& ref) const {
  const Context ctx = log::With(parent_ctx, log::Str("serviceName", ref.Name));
  const std::string ns = ref.Namespace.empty() ? parent_ns : ref.Namespace;
  // A reference without a kind is taken as a Kubernetes Service.
  if (ref.Kind.empty() || ref.Kind == "Service") {
    auto svc = buildServersLB(ns, ref);
    if (!svc) return Failure(svc.error());
    return std::pair{fullServiceName(ctx, ns, ref, ref.Port), std::optional(std::move(*svc))};
  }
  if (ref.Kind == "DrovaneService") {
    // The port is passed as 0 even if the reference has one, so that the name matches the portless
    // one under which buildDrovaneService stores its result.
    return std::pair{fullServiceName(ctx, ns, ref, 0), std::optional<dynamic::Service>()};
  }
  return Failf("unsupported service kind {}", ref.Kind);
}

Status configBuilder::buildServicesLB(const Context& ctx, const std::string& ns, const v1alpha1::ServiceSpec& spec,
                                      const std::string& name, ServicesMap& services) const {
  dynamic::WeightedRoundRobin wrr;
  wrr.Services = types::List<dynamic::WRRService>::Empty();
  if (spec.Weighted) {
    for (const auto& entry : spec.Weighted->Services) {
      auto got = nameAndService(ctx, ns, entry.LoadBalancerSpec);
      if (!got) return Failure(got.error());
      // Child balancers go into the same map as the parent, which refers to them by name only. Two
      // entries with the same name share one slot, and the later one replaces the earlier.
      if (got->second) services[got->first] = std::move(got->second);
      // An unset weight counts as 1; an explicit 0 stays 0.
      wrr.Services.push_back({.Name = got->first, .Weight = entry.LoadBalancerSpec.Weight.value_or(1)});
    }
    wrr.Sticky = spec.Weighted->Sticky;
  }
  services[name] = dynamic::Service{.Weighted = std::move(wrr)};
  return Ok();
}

Status configBuilder::buildMirroring(const Context& ctx, const v1alpha1::DrovaneService& svc, const std::string& name,
                                     ServicesMap& services) const {
  // The mirroring section must be set, as it is dereferenced unchecked; buildDrovaneService tests
  // for it before calling.
  const auto& m = *svc.Spec.Mirroring;
  auto main = nameAndService(ctx, svc.Metadata.Namespace, m.LoadBalancerSpec);
  if (!main) return Failure(main.error());
  // The main service and the mirrors are resolved alike: Kubernetes Services are stored as
  // children, while DrovaneServices are referred to by name.
  if (main->second) services[main->first] = std::move(main->second);
  dynamic::Mirroring mirroring;
  mirroring.Service = main->first;
  mirroring.Mirrors = types::List<dynamic::MirrorService>::Empty();
  for (const auto& mirror : m.Mirrors) {
    auto got = nameAndService(ctx, svc.Metadata.Namespace, mirror.LoadBalancerSpec);
    if (!got) return Failure(got.error());
    if (got->second) services[got->first] = std::move(got->second);
    mirroring.Mirrors.push_back({.Name = got->first, .Percent = mirror.Percent});
  }
  mirroring.MaxBodySize = m.MaxBodySize;
  services[name] = dynamic::Service{.Mirroring = std::move(mirroring)};
  return Ok();
}

Status configBuilder::buildDrovaneService(const Context& ctx, const v1alpha1::DrovaneService& svc,
                                          ServicesMap& services) const {
  // Must agree with what fullServiceName gives for port 0, or references to this service would not
  // find it.
  const std::string name = svc.Metadata.Namespace.empty() ? Normalize(svc.Metadata.Name)
                                                          : Normalize(svc.Metadata.Namespace + "-" + svc.Metadata.Name);
  // Weighted is tested first, so a resource with both sections is built as weighted and its
  // mirroring section is ignored.
  if (svc.Spec.Weighted) return buildServicesLB(ctx, svc.Metadata.Namespace, svc.Spec, name, services);
  if (svc.Spec.Mirroring) return buildMirroring(ctx, svc, name, services);
  return Failf("unspecified service type");
}

std::string middlewareRefName(const Context& ctx, const std::string& ns, const v1alpha1::MiddlewareRef& ref,
                              std::string_view log_field) {
  // A name with "@" is already complete, so a namespace beside it has no effect beyond the
  // warning.
  if (ref.Name.find('@') != std::string::npos) {
    if (!ref.Namespace.empty()) {
      auto logger = log::FromContext(ctx);
      if (!log_field.empty()) logger = logger.WithField(std::string(log_field), ref.Name);
      logger.Warnf(fmt::runtime(kCrossProviderWarning), ref.Namespace);
    }
    return ref.Name;
  }
  const std::string mns = ref.Namespace.empty() ? ns : ref.Namespace;
  // Middlewares are stored under the normalised "namespace-name"; the reference is normalised
  // the same way so that a name with dots or other separators finds its middleware.
  return mns.empty() ? Normalize(ref.Name) : Normalize(mns + "-" + ref.Name);
}

namespace {

Status getTLSHTTP(const Context& ctx, const v1alpha1::IngressRoute& route, const Client& client,
                  TLSConfigs& tls_configs) {
  if (!route.Spec.TLS) return Ok();
  // TLS without a secret is valid: no certificate is loaded, but the router still gets its TLS
  // section.
  if (route.Spec.TLS->SecretName.empty()) {
    log::FromContext(ctx).Debug("No secret name provided");
    return Ok();
  }
  const std::string key = route.Metadata.Namespace + "/" + route.Spec.TLS->SecretName;
  // Routes sharing a secret load it once. Failures are not stored, so each route naming a bad
  // secret tries again and logs its own error.
  if (tls_configs.contains(key)) return Ok();
  auto cert = getTLS(client, route.Spec.TLS->SecretName, route.Metadata.Namespace);
  if (!cert) return Failure(cert.error());
  tls_configs[key] = std::move(*cert);
  return Ok();
}

// An option reference: as written with "@" (warning when it also names a namespace), else
// "namespace-name" with the reference's namespace or the resource's.
std::string tlsOptionName(const Context& ctx, const std::string& ns, const std::string& name,
                          const std::string& ref_ns) {
  if (name.find('@') != std::string::npos) {
    if (!ref_ns.empty()) {
      log::FromContext(ctx).WithField("TLSoptions", name).Warnf(fmt::runtime(kCrossProviderWarning), ref_ns);
    }
    return name;
  }
  const std::string ons = ref_ns.empty() ? ns : ref_ns;
  return ons.empty() ? name : ons + "-" + name;
}

}  // namespace

dynamic::HTTPConfiguration Provider::loadIngressRouteConfiguration(const Context& parent_ctx, const Client& client,
                                                                   TLSConfigs& tls_configs) const {
  dynamic::HTTPConfiguration conf = dynamic::EmptyHTTPConfiguration();
  configBuilder cb(client);
  for (const auto& route : client.GetIngressRoutes()) {
    const auto& meta = route->Metadata;
    const Context ctx = log::With(parent_ctx, log::Str("ingress", meta.Name), log::Str("namespace", meta.Namespace));
    auto logger = log::FromContext(ctx);
    // Checked before any TLS work, so that secrets named by resources of another class are not
    // read.
    if (!Watched(meta)) continue;
    if (auto st = getTLSHTTP(ctx, *route, client, tls_configs); !st) {
      // Only the certificate is lost here; the rules below still produce routers.
      logger.Errorf("Error configuring TLS: {}", st.error().What());
    }
    const std::string ingress_name = meta.Name.empty() ? meta.GenerateName : meta.Name;
    for (const auto& r : route->Spec.Routes) {
      if (r.Kind != "Rule") {
        logger.Errorf("Unsupported match kind: {}. Only \"Rule\" is supported for now.", r.Kind);
        continue;
      }
      if (r.Match.empty()) {
        logger.Error("Empty match rule");
        continue;
      }
      auto key = makeServiceKey(r.Match, ingress_name);
      if (!key) {
        logger.Error(key.error().What());
        continue;
      }
      types::List<std::string> mds;
      for (const auto& m : r.Middlewares) mds.push_back(middlewareRefName(ctx, meta.Namespace, m, "middlewareName"));
      const std::string router_name = Normalize(meta.Namespace.empty() ? *key : meta.Namespace + "-" + *key);
      // Weighted services and a lone Kubernetes Service are stored under the router's own name; a
      // lone DrovaneService replaces this name below.
      std::string service_name = router_name;
      if (r.Services.size() > 1) {
        v1alpha1::ServiceSpec spec;
        // Several services on a rule are wrapped in a made-up weighted spec, so they take the same
        // path as a weighted DrovaneService.
        spec.Weighted.emplace().Services = r.Services;
        if (auto st = cb.buildServicesLB(ctx, meta.Namespace, spec, router_name, conf.Services); !st) {
          logger.Error(st.error().What());
          // Leaves this rule without a router, while the remaining rules are still handled.
          continue;
        }
      } else if (r.Services.size() == 1) {
        auto got = cb.nameAndService(ctx, meta.Namespace, r.Services[0].LoadBalancerSpec);
        if (!got) {
          logger.Error(got.error().What());
          continue;
        }
        if (got->second) {
          // Stored under the router's name in place of got->first, which keeps service_name valid
          // as set above.
          conf.Services[router_name] = std::move(got->second);
        } else {
          service_name = got->first;
        }
      }
      dynamic::Router router{.EntryPoints = route->Spec.EntryPoints,
                             .Middlewares = std::move(mds),
                             .Service = service_name,
                             .Rule = r.Match,
                             .Priority = r.Priority};
      if (const auto& tls = route->Spec.TLS) {
        // Created even if the section names no resolver, domains or options, so an empty TLS
        // section still marks the router as TLS.
        auto& rt = router.TLS.emplace();
        rt.CertResolver = tls->CertResolver;
        rt.Domains = tls->Domains;
        if (tls->Options && !tls->Options->Name.empty()) {
          rt.Options = tlsOptionName(ctx, meta.Namespace, tls->Options->Name, tls->Options->Namespace);
        }
      }
      // Two rules of one resource with the same match have the same router name, so the later one
      // replaces the earlier.
      conf.Routers[router_name] = std::move(router);
    }
  }
  return conf;
}

}  // namespace engine::provider::kubernetes::crd

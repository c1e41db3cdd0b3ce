/*
 * Builds routers, services and certificates from Ingress objects and runs the task that keeps them
 * current. Provide creates the client and hands a watch callback and a build callback to a
 * background task; both use that one client. The build callback runs
 * loadConfigurationFromIngresses, which starts from an empty configuration, filters Ingresses by
 * class, reads their annotations and secrets, writes their status, then resolves each backend to
 * servers before adding the router that points to it. The helpers return errors instead of logging
 * them, and the build loop decides how much to skip, so one bad Ingress or path does not stop the
 * others.
 */
#include "engine/pkg/provider/kubernetes/ingress/kubernetes.h"

#include <openssl/sha.h>

#include <regex>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/normalize.h"
#include "platform/core/encoding.h"

namespace engine::provider::kubernetes::ingress {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
using provider::Normalize;

// These tables give the parser its path to each field: annotation labels are decoded through them
// and SettingsJSON is written through them. Changing a key therefore changes the annotation users
// must write. For example, drovane.router.priority reaches RouterIng::Priority through "router" in
// RouterConfig and then "priority" in RouterIng.
OMBRIX_DESCRIBE(
    EndpointIngress, "ingress.EndpointIngress",
    .Field<&EndpointIngress::IP>("IP", {.key = "ip", .description = "IP used for Kubernetes Ingress endpoints."})
        .Field<&EndpointIngress::Hostname>("Hostname",
                                           {.key = "hostname",
                                            .description = "Hostname used for Kubernetes Ingress endpoints."})
        .Field<&EndpointIngress::PublishedService>(
            "PublishedService",
            {.key = "publishedService", .description = "Published Kubernetes Service to copy status from."}))

OMBRIX_DESCRIBE(
    Provider, "ingress.Provider",
    .Field<&Provider::Endpoint>("Endpoint",
                                {.key = "endpoint",
                                 .description = "Kubernetes server endpoint (required for external cluster client)."})
        .Field<&Provider::Token>("Token",
                                 {.key = "token",
                                  .description = "Kubernetes bearer token (not needed for in-cluster client)."})
        .Field<&Provider::CertAuthFilePath>(
            "CertAuthFilePath",
            {.key = "certAuthFilePath",
             .description = "Kubernetes certificate authority file path (not needed for in-cluster client)."})
        .Field<&Provider::DisablePassHostHeaders>("DisablePassHostHeaders",
                                                  {.key = "disablePassHostHeaders",
                                                   .description = "Kubernetes disable PassHost Headers."})
        .Field<&Provider::Namespaces>("Namespaces", {.key = "namespaces", .description = "Kubernetes namespaces."})
        .Field<&Provider::LabelSelector>("LabelSelector", {.key = "labelSelector",
                                                           .description = "Kubernetes Ingress label selector to use."})
        .Field<&Provider::IngressClass>(
            "IngressClass",
            {.key = "ingressClass", .description = "Value of kubernetes.io/ingress.class annotation to watch for."})
        .Field<&Provider::IngressEndpoint>("IngressEndpoint",
                                           {.key = "ingressEndpoint", .description = "Kubernetes Ingress Endpoint."})
        .Field<&Provider::ThrottleDuration>("ThrottleDuration", {.key = "throttleDuration",
                                                                 .description = "Ingress refresh throttle duration"}))

OMBRIX_DESCRIBE(RouterIng, "ingress.RouterIng",
                .Field<&RouterIng::PathMatcher>("PathMatcher", {.key = "pathMatcher"})
                    .Field<&RouterIng::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&RouterIng::Middlewares>("Middlewares", {.key = "middlewares"})
                    .Field<&RouterIng::Priority>("Priority", {.key = "priority"})
                    .Field<&RouterIng::TLS>("TLS", {.key = "tls", .label = "allowEmpty"}))
OMBRIX_DESCRIBE(RouterConfig, "ingress.RouterConfig", .Field<&RouterConfig::Router>("Router", {.key = "router"}))
OMBRIX_DESCRIBE(ServiceIng, "ingress.ServiceIng",
                .Field<&ServiceIng::ServersScheme>("ServersScheme", {.key = "serversScheme"})
                    .Field<&ServiceIng::PassHostHeader>("PassHostHeader", {.key = "passHostHeader"})
                    .Field<&ServiceIng::Sticky>("Sticky", {.key = "sticky", .label = "allowEmpty"}))
OMBRIX_DESCRIBE(ServiceConfig, "ingress.ServiceConfig", .Field<&ServiceConfig::Service>("Service", {.key = "service"}))

Result<std::string> Provider::SettingsJSON() const {
  // The copy is filled field by field, so a new setting must be added here too or the output will
  // show its default value.
  Provider copy;
  copy.Endpoint = Endpoint;
  // An empty token stays empty and any other becomes the fixed mask, so the output tells whether a
  // token is set without revealing it.
  copy.Token = Token.empty() ? "" : std::string(config::dynamic::kMaskedSecret);
  copy.CertAuthFilePath = CertAuthFilePath;
  copy.DisablePassHostHeaders = DisablePassHostHeaders;
  copy.Namespaces = Namespaces;
  copy.LabelSelector = LabelSelector;
  copy.IngressClass = IngressClass;
  copy.IngressEndpoint = IngressEndpoint;
  copy.ThrottleDuration = ThrottleDuration;
  return config::parser::MarshalJSON(copy);
}

// Returns as soon as the task is started. Only a failure to create the client is reported to the
// caller; later watch and build problems arise inside the task.
Status Provider::Provide(server::MessageChan& out, safe::Pool& pool) {
  const Context ctx = log::With(pool.Ctx(), log::Str("providerName", std::string(kProviderName)));
  log::FromContext(ctx).Debugf("Using Ingress label selector: {:?}", LabelSelector);
  auto client = newK8sClient(LabelSelector, Endpoint, Token, CertAuthFilePath);
  if (!client) return Failure(client.error());
  std::vector<std::string> namespaces(Namespaces.begin(), Namespaces.end());
  // this, out and pool are captured by pointer or reference and must outlive the task, while
  // client and namespaces are held by value. The task's own context parameter is ignored in favour
  // of ctx, which carries the provider name for logging.
  pool.GoCtx([this, &out, &pool, ctx, client = *client, namespaces](const Context&) {
    k8s::WatchTaskOptions options{
        .ProviderName = std::string(kProviderName),
        .ThrottleDuration = ThrottleDuration.Std(),
        .WatchAll = [client, namespaces](const Context& stop) { return client->WatchAll(namespaces, stop); },
        .Build = [this,
                  client](const Context& build_ctx) { return loadConfigurationFromIngresses(build_ctx, *client); },
    };
    // lastConfiguration_ is a member, so it outlives a single run of the task. It starts as
    // nullopt, meaning that nothing has been sent yet.
    k8s::RunWatchTask(pool, ctx, options, out, lastConfiguration_);
  });
  return Ok();
}

// Without an IngressEndpoint there is nothing to publish and the call succeeds. PublishedService
// takes precedence: when it is set, IP and Hostname are ignored.
Status Provider::updateIngressStatus(const k8s::Ingress& ing, const Client& client) const {
  if (!IngressEndpoint) return Ok();
  const auto& ep = *IngressEndpoint;
  if (ep.PublishedService.empty()) {
    if (ep.IP.empty() && ep.Hostname.empty()) return Failf("publishedService or ip or hostname must be defined");
    return client.UpdateIngressStatus(ing, ep.IP, ep.Hostname);
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = ep.PublishedService.find('/', start);
    // When no slash is left, slash is npos and the very large count makes substr take the rest of
    // the string. "default/web" gives "default" and "web"; "web" gives one part and "a/b/c" gives
    // three, and both of those are rejected below.
    parts.push_back(ep.PublishedService.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 2) {
    return Failf("invalid publishedService format (expected 'namespace/service' format): {}", ep.PublishedService);
  }
  auto svc = client.GetService(parts[0], parts[1]);
  if (!svc) {
    return Failure(
        Error(fmt::format("cannot get service {}, received error: {}", ep.PublishedService, svc.error().What()),
              svc.error()));
  }
  // A service that exists but has no load balancer address yet is a normal waiting state, not an
  // error, so the Ingress status is left as it is. Exists is tested first because Object is read
  // in the same condition.
  if (svc->Exists && svc->Object->Status.LoadBalancer.Ingress.empty()) {
    log::Debugf("Skipping updating Ingress {}/{} due to service {} having no status set", ing.Metadata.Namespace,
                ing.Metadata.Name, ep.PublishedService);
    return Ok();
  }
  if (!svc->Exists) return Failf("missing service: {}", ep.PublishedService);
  // The list has at least one element by now, since the empty case returned above. Only the first
  // address is published, even if the service has several.
  const auto& first = svc->Object->Status.LoadBalancer.Ingress.front();
  return client.UpdateIngressStatus(ing, first.IP, first.Hostname);
}

// Returns nullopt only for empty input. Annotations that all lack the prefix give an empty map
// instead, and parseConfig treats the two alike.
std::optional<std::map<std::string, std::string>> convertAnnotations(
    const std::map<std::string, std::string>& annotations) {
  if (annotations.empty()) return std::nullopt;
  // Turns a numeric segment into an index: "drovane.router.tls.domains.0.main" becomes
  // "drovane.router.tls.domains[0].main". The number needs a name before it and another segment
  // after it; a key without that shape passes through unchanged. Being static, the pattern is
  // compiled once.
  static const std::regex kIndexed(R"((.+)\.(\w+)\.(\d+)\.(.+))");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : annotations) {
    if (!key.starts_with("drovane.ingress.kubernetes.io/")) continue;
    std::string k = key;
    // 22 is the length of "ingress.kubernetes.io/", and the two must change together. Removing it
    // leaves the "drovane." root the decoder expects:
    // "drovane.ingress.kubernetes.io/router.priority" becomes "drovane.router.priority".
    for (size_t pos; (pos = k.find("ingress.kubernetes.io/")) != std::string::npos;) k.erase(pos, 22);
    out[std::regex_replace(k, kIndexed, "$1.$2[$3].$4")] = value;
  }
  return out;
}

namespace {
// Gives nullopt when no annotation carries the prefix. Otherwise it returns a T whose inner Router
// or Service may still be unset, which is why callers test both levels before reading settings.
template <typename T>
Result<std::optional<T>> parseConfig(const std::map<std::string, std::string>& annotations, const std::string& filter) {
  auto labels = convertAnnotations(annotations);
  if (!labels || labels->empty()) return std::optional<T>();
  T cfg;
  if (auto st = config::parser::Decode(*labels, config::parser::Ref(cfg), "drovane", {filter}); !st) {
    return Failure(st.error());
  }
  return std::optional<T>(std::move(cfg));
}
}  // namespace

Result<std::optional<RouterConfig>> parseRouterConfig(const std::map<std::string, std::string>& annotations) {
  return parseConfig<RouterConfig>(annotations, "drovane.router.");
}

// Takes the annotations of the Kubernetes Service, not those of the Ingress, so its settings
// follow the service into every Ingress that uses it.
Result<std::optional<ServiceConfig>> parseServiceConfig(const std::map<std::string, std::string>& annotations) {
  return parseConfig<ServiceConfig>(annotations, "drovane.service.");
}

std::string buildHostRule(const std::string& host) {
  // The character class has no dot, so the wildcard stands for a single label: with
  // "*.example.org", the part before ".example.org" can be "a" but not "a.b".
  if (host.starts_with("*.")) return "HostRegexp(`{subdomain:[a-zA-Z0-9-]+}." + host.substr(2) + "`)";
  return "Host(`" + host + "`)";
}

namespace {

// Resolves a backend in the namespace passed in, which callers set to the Ingress's own. Each
// failure returns before a service is produced, so the caller adds neither service nor router for
// that backend.
Result<dynamic::Service> loadService(const Client& client, const std::string& ns, const k8s::IngressBackend& backend) {
  auto svc = client.GetService(ns, backend.ServiceName);
  if (!svc) return Failure(svc.error());
  if (!svc->Exists) return Failf("service not found");
  const auto& service = *svc->Object;
  const k8s::ServicePort* port = nullptr;
  for (const auto& p : service.Spec.Ports) {
    // A backend names its port either by number or by name, and IsString tells which member is
    // valid. The first match wins. The pointer refers into the service object, which svc keeps
    // available until the function returns.
    if ((!backend.ServicePort.IsString && p.Port == backend.ServicePort.IntVal) ||
        (backend.ServicePort.IsString && p.Name == backend.ServicePort.StrVal)) {
      port = &p;
      break;
    }
  }
  if (!port) return Failf("service port not found");
  dynamic::ServersLoadBalancer lb;
  lb.SetDefaults();
  auto settings = parseServiceConfig(service.Metadata.Annotations);
  if (!settings) return Failure(settings.error());
  std::string scheme;
  if (*settings && (*settings)->Service) {
    const auto& s = *(*settings)->Service;
    lb.Sticky = s.Sticky;
    // Copied only when set, so that the load balancer's own default survives otherwise.
    if (s.PassHostHeader) lb.PassHostHeader = s.PassHostHeader;
    scheme = s.ServersScheme;
  }
  // The annotation wins; without it the port decides. Port 443 gives https, as does port 8443
  // named "https-web", while port 8443 named "web" gives http.
  if (scheme.empty()) scheme = port->Port == 443 || port->Name.starts_with("https") ? "https" : "http";
  lb.Servers = types::List<dynamic::Server>::Empty();
  if (service.Spec.Type == "ExternalName") {
    lb.Servers.push_back({.URL = fmt::format("{}://{}:{}", scheme, service.Spec.ExternalName, port->Port)});
    return dynamic::Service{.LoadBalancer = std::move(lb)};
  }
  auto eps = client.GetEndpoints(ns, backend.ServiceName);
  if (!eps) return Failure(eps.error());
  if (!eps->Exists) return Failf("endpoints not found");
  // No subsets is an error, but a subset that has the port and no addresses is accepted and adds
  // no servers.
  if (eps->Object->Subsets.empty()) return Failf("subset not found");
  int32_t endpoint_port = 0;
  for (const auto& subset : eps->Object->Subsets) {
    for (const auto& p : subset.Ports) {
      // Ports are joined by name because the endpoint's number can differ from the service's.
      // Service port 80 named "web" and endpoint port 8080 named "web" give servers on 8080. A
      // port without a name matches too, as both names are then empty.
      if (p.Name == port->Name) {
        endpoint_port = p.Port;
        break;
      }
    }
    if (endpoint_port == 0) return Failf("cannot define a port");
    for (const auto& addr : subset.Addresses) {
      lb.Servers.push_back({.URL = fmt::format("{}://{}:{}", scheme, addr.IP, endpoint_port)});
    }
  }
  return dynamic::Service{.LoadBalancer = std::move(lb)};
}

// Host and path each add a condition if present, joined by " && ". Host "example.org" with path
// "/api" gives Host(`example.org`) && PathPrefix(`/api`). The Ingress's annotations apply equally
// to each router made from it.
dynamic::Router loadRouter(const k8s::IngressRule& rule, const k8s::HTTPIngressPath& path,
                           const std::optional<RouterConfig>& settings, const std::string& service_name) {
  std::vector<std::string> parts;
  if (!rule.Host.empty()) parts.push_back(buildHostRule(rule.Host));
  if (!path.Path.empty()) {
    std::string matcher = "PathPrefix";
    // The annotation can name another matcher, but an empty value falls back to PathPrefix so that
    // the rule text stays well formed.
    if (settings && settings->Router && !settings->Router->PathMatcher.empty()) matcher = settings->Router->PathMatcher;
    parts.push_back(fmt::format("{}(`{}`)", matcher, path.Path));
  }
  dynamic::Router r;
  for (size_t i = 0; i < parts.size(); ++i) r.Rule += (i ? " && " : "") + parts[i];
  r.Service = service_name;
  if (settings && settings->Router) {
    r.Priority = settings->Router->Priority;
    r.EntryPoints = settings->Router->EntryPoints;
    r.Middlewares = settings->Router->Middlewares;
    r.TLS = settings->Router->TLS;
  }
  return r;
}

Result<std::pair<std::string, std::string>> getCertificateBlocks(const k8s::Secret& secret, const std::string& ns,
                                                                 const std::string& name) {
  // A secret without Data is treated as one with no entries. The map is static so that data can
  // refer to it after this line.
  static const std::map<std::string, std::string> kNone;
  const auto& data = secret.Data ? *secret.Data : kNone;
  std::string missing, empty;
  // Both keys are examined before returning, so one message can name both: "tls.crt, tls.key".
  // Missing entries are reported ahead of empty ones.
  for (const char* key : {"tls.crt", "tls.key"}) {
    auto it = data.find(key);
    if (it == data.end()) {
      missing += (missing.empty() ? "" : ", ") + std::string(key);
    } else if (it->second.empty()) {
      empty += (empty.empty() ? "" : ", ") + std::string(key);
    }
  }
  if (!missing.empty()) return Failf("secret {}/{} is missing the following TLS data entries: {}", ns, name, missing);
  if (!empty.empty()) return Failf("secret {}/{} contains the following empty TLS data entries: {}", ns, name, empty);
  return std::pair{data.at("tls.crt"), data.at("tls.key")};
}

// Adds to certs, which the build shares across all Ingresses. It stops at the first bad secret,
// but certificates added before that stay in the map and are still used.
Status getCertificates(const Context& ctx, const k8s::Ingress& ing, const Client& client,
                       std::map<std::string, tls::CertAndStores>& certs) {
  const auto& ns = ing.Metadata.Namespace;
  for (const auto& t : ing.Spec.TLS) {
    if (t.SecretName.empty()) {
      log::FromContext(ctx).Debug("Skipping TLS sub-section: No secret name provided");
      continue;
    }
    const std::string key = ns + "-" + t.SecretName;
    // A secret used by several Ingresses or TLS sections is fetched and checked once per build.
    if (certs.contains(key)) continue;
    auto secret = client.GetSecret(ns, t.SecretName);
    if (!secret) {
      return Failure(Error(fmt::format("failed to fetch secret {}/{}: {}", ns, t.SecretName, secret.error().What()),
                           secret.error()));
    }
    if (!secret->Exists) return Failf("secret {}/{} does not exist", ns, t.SecretName);
    auto blocks = getCertificateBlocks(*secret->Object, ns, t.SecretName);
    if (!blocks) return Failure(blocks.error());
    tls::CertAndStores cert;
    // Despite their names, CertFile and KeyFile receive the contents of the secret's entries here,
    // not paths.
    cert.Certificate.CertFile = blocks->first;
    cert.Certificate.KeyFile = blocks->second;
    certs[key] = std::move(cert);
  }
  return Ok();
}

// Paths that normalise to one router name ("/api" and "/api/") but give different rules: the
// later one gets a suffix from its rule's digest instead of replacing the earlier router.
std::string uniqueRouterName(const types::Map<std::optional<dynamic::Router>>& routers, const std::string& name,
                             const std::string& rule) {
  auto it = routers.find(name);
  // The name is kept when it is free or when the router there has the same rule; in the second
  // case the caller's assignment replaces that router.
  if (it == routers.end() || !it->second || it->second->Rule == rule) return name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rule.data()), rule.size(), digest);
  // Four digest bytes give eight hex digits. The suffix depends only on the rule text, so the same
  // rule gets the same suffix in every rebuild.
  return name + "-" + platform::core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

}  // namespace

// Starts from nothing on each call, so objects removed from the cluster drop out without any
// cleanup step. HTTP and TCP are always set, whereas TLS is set only if a certificate was found.
dynamic::Configuration Provider::loadConfigurationFromIngresses(const Context& parent_ctx, const Client& client) const {
  dynamic::Configuration conf;
  auto& http = conf.HTTP.emplace(dynamic::EmptyHTTPConfiguration());
  conf.TCP = dynamic::EmptyTCPConfiguration();
  std::map<std::string, tls::CertAndStores> certs;

  for (const auto& ing : client.GetIngresses()) {
    const auto& meta = ing->Metadata;
    const Context ctx = log::With(parent_ctx, log::Str("ingress", meta.Name), log::Str("namespace", meta.Namespace));
    auto logger = log::FromContext(ctx);
    auto cls = meta.Annotations.find("kubernetes.io/ingress.class");
    const std::string annotation = cls == meta.Annotations.end() ? "" : cls->second;
    // A missing annotation counts as an empty one. With no IngressClass configured, Ingresses with
    // no class or with "drovane" are taken; with IngressClass "internal", only those annotated
    // "internal" are.
    if (!(annotation == IngressClass || (IngressClass.empty() && annotation == "drovane"))) continue;

    auto settings = parseRouterConfig(meta.Annotations);
    // Unreadable annotations drop the whole Ingress, because its routers would otherwise be built
    // without the settings it asked for. A certificate error below is only logged, and routing
    // goes on.
    if (!settings) {
      logger.Errorf("Failed to parse annotations: {}", settings.error().What());
      continue;
    }
    if (auto st = getCertificates(ctx, *ing, client, certs); !st) {
      logger.Errorf("Error configuring TLS: {}", st.error().What());
    }

    // The spec's backend is used only when the Ingress has no rules. There is one default backend
    // for the whole configuration, and the first Ingress that resolves successfully keeps it.
    if (ing.get()->Spec.Rules.empty() && ing->Spec.Backend) {
      if (http.Services.contains("default-backend")) {
        logger.Error("The default backend already exists.");
        continue;
      }
      const auto& backend = *ing->Spec.Backend;
      auto svc = loadService(client, meta.Namespace, backend);
      if (!svc) {
        logger.WithField("serviceName", backend.ServiceName)
            .WithField("servicePort", backend.ServicePort.String())
            .Errorf("Cannot create service: {}", svc.error().What());
        continue;
      }
      // The rule covers every path, so the router gets the lowest 32-bit value as its priority to
      // rank behind the others. A priority annotation is deliberately not among the settings
      // copied below, since it would lift this router above specific ones.
      dynamic::Router r{.Service = "default-backend", .Rule = "PathPrefix(`/`)", .Priority = -2147483648LL};
      if (*settings && (*settings)->Router) {
        r.EntryPoints = (*settings)->Router->EntryPoints;
        r.Middlewares = (*settings)->Router->Middlewares;
        r.TLS = (*settings)->Router->TLS;
      }
      http.Routers["default-router"] = std::move(r);
      http.Services["default-backend"] = std::move(*svc);
    }

    // One status write per Ingress, however many rules it has: a second write in the same
    // rebuild would carry the cached, now stale, resource version and be refused.
    if (!ing->Spec.Rules.empty()) {
      // A failed status write does not affect routing: the rules below are still turned into
      // routers.
      if (auto st = updateIngressStatus(*ing, client); !st) {
        logger.Errorf("Error while updating ingress status: {}", st.error().What());
      }
    }
    for (const auto& rule : ing->Spec.Rules) {
      if (!rule.HTTP) continue;
      for (const auto& path : rule.HTTP->Paths) {
        const auto& backend = path.Backend;
        auto svc = loadService(client, meta.Namespace, backend);
        // Only this path is skipped. The Ingress's other paths still get their routers.
        if (!svc) {
          logger.WithField("serviceName", backend.ServiceName)
              .WithField("servicePort", backend.ServicePort.String())
              .Errorf("Cannot create service: {}", svc.error().What());
          continue;
        }
        // Paths with the same namespace, service and port share one service entry, and a later one
        // overwrites it. The port is used as the Ingress writes it, so a reference by number and
        // one by name give separate entries.
        const std::string service_name =
            Normalize(meta.Namespace + "-" + backend.ServiceName + "-" + backend.ServicePort.String());
        http.Services[service_name] = std::move(*svc);
        auto router = loadRouter(rule, path, *settings, service_name);
        // The router must be built first, because its rule decides whether the name needs a
        // suffix, and it is moved into the map only after that rule has been read.
        const std::string name = uniqueRouterName(
            http.Routers, Normalize(meta.Name + "-" + meta.Namespace + "-" + rule.Host + path.Path), router.Rule);
        http.Routers[name] = std::move(router);
      }
    }
  }
  if (!certs.empty()) {
    auto& t = conf.TLS.emplace();
    t.Certificates = types::List<std::optional<tls::CertAndStores>>::Empty();
    // The map is ordered by key, so the certificate order does not depend on the order in which
    // Ingresses were listed.
    for (const auto& [_, c] : certs) t.Certificates.push_back(c);
  }
  return conf;
}

}  // namespace engine::provider::kubernetes::ingress

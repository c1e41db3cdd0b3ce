// Provider: the Ingress provider. It watches the cluster's Ingresses with the Services,
// Endpoints and Secrets they name, rebuilds the whole dynamic configuration from them on every
// change (routers per rule path and for the default backend, services from Endpoints or
// external names, certificates from TLS secrets, settings from annotations), sends it as
// "kubernetes" when it differs from the last one sent, and publishes an address in the status
// of the Ingresses it serves.
//
//   auto p = std::make_shared<ingress::Provider>();
//   p->IngressEndpoint = ingress::EndpointIngress{.IP = "10.0.0.1"};
//   p->Provide(watcher_queue, pool);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/kubernetes/ingress/client.h"
#include "engine/pkg/safe/safe.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/tls/tls_records.h"
#include "engine/pkg/types/duration.h"

namespace engine::provider::kubernetes::ingress {

namespace dynamic = config::dynamic;

inline constexpr std::string_view kProviderName = "kubernetes";

struct EndpointIngress {
  std::string IP{};
  std::string Hostname{};
  std::string PublishedService{};
  bool operator==(const EndpointIngress&) const = default;
};

// Router settings from the Ingress's annotations.
struct RouterIng {
  std::string PathMatcher{};
  types::List<std::string> EntryPoints{};
  types::List<std::string> Middlewares{};
  std::int64_t Priority = 0;
  std::optional<dynamic::RouterTLSConfig> TLS{};
  void SetDefaults() { PathMatcher = "PathPrefix"; }
  bool operator==(const RouterIng&) const = default;
};
struct RouterConfig {
  std::optional<RouterIng> Router{};
  bool operator==(const RouterConfig&) const = default;
};

// Service settings from the annotations of the Kubernetes Service a backend names.
struct ServiceIng {
  std::string ServersScheme{};
  std::optional<bool> PassHostHeader{};
  std::optional<dynamic::Sticky> Sticky{};
  void SetDefaults() { PassHostHeader = true; }
  bool operator==(const ServiceIng&) const = default;
};
struct ServiceConfig {
  std::optional<ServiceIng> Service{};
  bool operator==(const ServiceConfig&) const = default;
};

class Provider final : public server::Provider {
 public:
  Provider() = default;
  // From the static configuration's kubernetesIngress section.
  explicit Provider(const config::static_::KubernetesIngressProvider& settings)
      : Endpoint(settings.Endpoint),
        Token(settings.Token),
        CertAuthFilePath(settings.CertAuthFilePath),
        DisablePassHostHeaders(settings.DisablePassHostHeaders),
        Namespaces(settings.Namespaces),
        LabelSelector(settings.LabelSelector),
        IngressClass(settings.IngressClass),
        ThrottleDuration(settings.ThrottleDuration) {
    if (settings.IngressEndpoint) {
      IngressEndpoint = EndpointIngress{.IP = settings.IngressEndpoint->IP,
                                        .Hostname = settings.IngressEndpoint->Hostname,
                                        .PublishedService = settings.IngressEndpoint->PublishedService};
    }
  }

  std::string Endpoint{};
  std::string Token{};
  std::string CertAuthFilePath{};
  bool DisablePassHostHeaders = false;
  types::List<std::string> Namespaces{};
  std::string LabelSelector{};
  std::string IngressClass{};
  std::optional<EndpointIngress> IngressEndpoint{};
  types::Duration ThrottleDuration{};

  platform::core::Status Init() override { return platform::core::Ok(); }
  platform::core::Status Provide(server::MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "*ingress.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  dynamic::Configuration loadConfigurationFromIngresses(const platform::core::Context& ctx, const Client& client) const;
  // Publishes the configured address in the Ingress's status.
  platform::core::Status updateIngressStatus(const k8s::Ingress& ing, const Client& client) const;

 private:
  safe::Safe<std::optional<uint64_t>> lastConfiguration_{std::nullopt};
};

const config::parser::TypeInfo& DescribeType(const Provider*);
const config::parser::TypeInfo& DescribeType(const EndpointIngress*);
const config::parser::TypeInfo& DescribeType(const RouterIng*);
const config::parser::TypeInfo& DescribeType(const RouterConfig*);
const config::parser::TypeInfo& DescribeType(const ServiceIng*);
const config::parser::TypeInfo& DescribeType(const ServiceConfig*);

// Annotations under "drovane.ingress.kubernetes.io/" as label keys ("drovane.router.tls.domains[0].main").
std::optional<std::map<std::string, std::string>> convertAnnotations(
    const std::map<std::string, std::string>& annotations);
platform::core::Result<std::optional<RouterConfig>> parseRouterConfig(
    const std::map<std::string, std::string>& annotations);
platform::core::Result<std::optional<ServiceConfig>> parseServiceConfig(
    const std::map<std::string, std::string>& annotations);
// Host(`h`), or HostRegexp(`{subdomain:[a-zA-Z0-9-]+}.rest`) for "*.rest".
std::string buildHostRule(const std::string& host);

}  // namespace engine::provider::kubernetes::ingress

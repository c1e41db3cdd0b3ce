// Provider: the custom-resource provider. It watches the custom resources (IngressRoute,
// IngressRouteTCP, IngressRouteUDP, Middleware, TLSOption, TLSStore, DrovaneService) and the
// Services, Endpoints and Secrets they name, and on every change rebuilds the whole dynamic
// configuration from the caches and sends it as "kubernetescrd" when it differs from the last
// one sent.
//
//   auto p = std::make_shared<crd::Provider>();
//   p->Endpoint = "https://10.0.0.1:6443";
//   p->Init();
//   p->Provide(watcher_queue, pool);   // starts the watch task in the pool and returns
//
// The watch task owns the provider's state; the builders run on it and keep nothing between
// rebuilds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/provider/kubernetes/crd/client.h"
#include "engine/pkg/safe/safe.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/tls/tls_records.h"
#include "engine/pkg/types/duration.h"

namespace engine::provider::kubernetes::crd {

namespace dynamic = config::dynamic;

inline constexpr std::string_view kProviderName = "kubernetescrd";

// Certificates read from secrets, by "namespace/secret name".
using TLSConfigs = std::map<std::string, tls::CertAndStores>;
using ServicesMap = types::Map<std::optional<dynamic::Service>>;

class Provider final : public server::Provider {
 public:
  Provider() = default;
  // From the static configuration's kubernetesCRD section.
  explicit Provider(const config::static_::KubernetesCRDProvider& settings)
      : Endpoint(settings.Endpoint),
        Token(settings.Token),
        CertAuthFilePath(settings.CertAuthFilePath),
        DisablePassHostHeaders(settings.DisablePassHostHeaders),
        Namespaces(settings.Namespaces),
        LabelSelector(settings.LabelSelector),
        IngressClass(settings.IngressClass),
        ThrottleDuration(settings.ThrottleDuration) {}

  std::string Endpoint{};
  std::string Token{};
  std::string CertAuthFilePath{};
  bool DisablePassHostHeaders = false;
  types::List<std::string> Namespaces{};
  std::string LabelSelector{};
  std::string IngressClass{};
  types::Duration ThrottleDuration{};

  platform::core::Status Init() override;
  platform::core::Status Provide(server::MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "*crd.Provider"; }
  // The options as JSON, with the token masked.
  platform::core::Result<std::string> SettingsJSON() const override;

  // The whole configuration from what `client` caches.
  dynamic::Configuration loadConfigurationFromCRD(const platform::core::Context& ctx, const Client& client) const;
  dynamic::HTTPConfiguration loadIngressRouteConfiguration(const platform::core::Context& ctx, const Client& client,
                                                           TLSConfigs& tls_configs) const;
  dynamic::TCPConfiguration loadIngressRouteTCPConfiguration(const platform::core::Context& ctx, const Client& client,
                                                             TLSConfigs& tls_configs) const;
  dynamic::UDPConfiguration loadIngressRouteUDPConfiguration(const platform::core::Context& ctx,
                                                             const Client& client) const;

  // The first wait of the watch task's back-off; tests shorten it.
  std::optional<std::chrono::nanoseconds> FirstRetryInterval{};

 private:
  bool Watched(const k8s::ObjectMeta& meta) const;
  safe::Safe<std::optional<uint64_t>> lastConfiguration_{std::nullopt};
};

const config::parser::TypeInfo& DescribeType(const Provider*);

// The route key: the ingress name, "-" and the first 10 bytes of the SHA-256 digest of the
// match, in hexadecimal.
platform::core::Result<std::string> makeServiceKey(std::string_view rule, std::string_view ingress_name);
// The port of `svc` with number `port`; ExternalName services accept any port (with a warning
// when they declare ports of their own).
platform::core::Result<k8s::ServicePort> getServicePort(const k8s::Service* svc, int32_t port);
// "http", "https" or "h2c" from the reference's scheme, else from the port.
platform::core::Result<std::string> parseServiceProtocol(std::string_view scheme, std::string_view port_name,
                                                         int32_t port);
// Splits at the last "@": the service part and the provider part (empty without "@").
std::pair<std::string, std::string> splitSvcNameProvider(std::string_view name);

// The service builders over one client.
class configBuilder {
 public:
  explicit configBuilder(const Client& client) : client_(client) {}

  platform::core::Status buildDrovaneService(const platform::core::Context& ctx, const v1alpha1::DrovaneService& svc,
                                             ServicesMap& services) const;
  platform::core::Status buildServicesLB(const platform::core::Context& ctx, const std::string& ns,
                                         const v1alpha1::ServiceSpec& spec, const std::string& name,
                                         ServicesMap& services) const;
  platform::core::Status buildMirroring(const platform::core::Context& ctx, const v1alpha1::DrovaneService& svc,
                                        const std::string& name, ServicesMap& services) const;
  // The full name of the reference and, for a Kubernetes Service, its load balancer.
  platform::core::Result<std::pair<std::string, std::optional<dynamic::Service>>> nameAndService(
      const platform::core::Context& ctx, const std::string& ns, const v1alpha1::LoadBalancerSpec& ref) const;
  platform::core::Result<dynamic::Service> buildServersLB(const std::string& ns,
                                                          const v1alpha1::LoadBalancerSpec& ref) const;
  platform::core::Result<types::List<dynamic::Server>> loadServers(const std::string& ns,
                                                                   const v1alpha1::LoadBalancerSpec& ref) const;

 private:
  const Client& client_;
};

std::string fullServiceName(const platform::core::Context& ctx, const std::string& ns,
                            const v1alpha1::LoadBalancerSpec& ref, int32_t port);

// Middlewares, TLS options and stores, and certificates from secrets.
void loadMiddlewares(const platform::core::Context& ctx, const Client& client, dynamic::HTTPConfiguration& http);
std::optional<types::Map<tls::Options>> buildTLSOptions(const platform::core::Context& ctx, const Client& client);
std::optional<types::Map<tls::Store>> buildTLSStores(const platform::core::Context& ctx, const Client& client);
platform::core::Result<tls::CertAndStores> getTLS(const Client& client, const std::string& secret_name,
                                                  const std::string& ns);
types::List<std::optional<tls::CertAndStores>> getTLSConfig(const TLSConfigs& tls_configs);
platform::core::Result<std::pair<std::string, std::string>> getCertificateBlocks(const k8s::Secret& secret,
                                                                                 const std::string& ns,
                                                                                 const std::string& name);
platform::core::Result<std::string> getCABlocks(const k8s::Secret& secret, const std::string& ns,
                                                const std::string& name);
// The name a middleware reference resolves to: as written with "@", else the normalised
// "namespace-name" under which the Middleware itself is stored.
std::string middlewareRefName(const platform::core::Context& ctx, const std::string& ns,
                              const v1alpha1::MiddlewareRef& ref, std::string_view log_field);

// Whether a resource with these annotations belongs to the provider's class.
bool matchesIngressClass(const std::map<std::string, std::string>& annotations, const std::string& ingress_class);

}  // namespace engine::provider::kubernetes::crd

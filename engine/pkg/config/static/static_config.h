// Configuration: the engine's static configuration: entry points, the transport towards
// backend servers, providers and their throttling, API, ping, metrics, logs, access log,
// tracing, host resolver and certificate resolvers. Filled by the decoding path (which calls
// SetDefaults on every record it creates) or read from JSON, then completed in place.
//
//   Configuration c = decode(...);
//   c.SetEffectiveConfiguration();          // "http" on :80 when no entry point, "drovane"...
//   if (auto st = c.ValidateConfiguration(); !st) fail(st.error());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/config/static/entrypoints.h"
#include "engine/pkg/ping/ping.h"
#include "engine/pkg/tls/tls_records.h"
#include "engine/pkg/tracing/datadog/datadog.h"
#include "engine/pkg/tracing/elastic/elastic.h"
#include "engine/pkg/tracing/haystack/haystack.h"
#include "engine/pkg/tracing/instana/instana.h"
#include "engine/pkg/tracing/jaeger/jaeger.h"
#include "engine/pkg/tracing/zipkin/zipkin.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"
#include "engine/pkg/types/settings.h"

namespace engine::config::static_ {

// The name of the internal entry point.
inline constexpr std::string_view kDefaultInternalEntryPointName = "drovane";
// The entry point made when none is configured.
inline constexpr std::string_view kDefaultEntryPointName = "http";
// The address of the internal entry point when it is made for the insecure REST provider: its
// PUT replaces routes without any authentication, so by default only this host reaches it.
// Declaring the "drovane" entry point gives it any other address.
inline constexpr std::string_view kDefaultInternalLoopbackAddress = "127.0.0.1:8080";

// Settings records that belong to the providers and to ACME, whose packages do not exist yet.
// Only the fields this configuration reads and writes are declared; the owning packages
// replace these.
// The Docker provider's settings (engine/pkg/provider/docker reads them; the cluster's Swarm
// network discovery reads SwarmMode, Endpoint, TLS, ExposedByDefault and Network).
struct DockerProvider {
  std::string Constraints{};
  bool Watch = false;
  std::string Endpoint{};
  std::string DefaultRule{};
  std::optional<types::ClientTLS> TLS{};
  bool ExposedByDefault = false;
  bool UseBindPortIP = false;
  bool SwarmMode = false;
  std::string Network{};
  types::Duration SwarmModeRefreshSeconds{};
  // Watch and ExposedByDefault on, the local daemon's socket, the Host rule of the normalised
  // name, and a 15 s Swarm polling interval.
  void SetDefaults();
  bool operator==(const DockerProvider&) const = default;
};
// The Rancher provider's settings (engine/pkg/provider/rancher reads them).
struct RancherProvider {
  std::string Constraints{};
  bool Watch = false;
  std::string DefaultRule{};
  bool ExposedByDefault = false;
  bool EnableServiceHealthFilter = false;
  std::int64_t RefreshSeconds = 0;
  bool IntervalPoll = false;
  std::string Prefix{};
  // Watch, ExposedByDefault and the health filter on, the Host rule of the normalised name, a
  // 15 s refresh and the "latest" metadata version.
  void SetDefaults();
  bool operator==(const RancherProvider&) const = default;
};
// Basic authentication towards Marathon.
struct MarathonBasic {
  std::string HTTPBasicAuthUser{};
  std::string HTTPBasicPassword{};
  bool operator==(const MarathonBasic&) const = default;
};
// The Marathon provider's settings (engine/pkg/provider/marathon reads them).
struct MarathonProvider {
  std::string Constraints{};
  bool Trace = false;
  bool Watch = false;
  std::string Endpoint{};
  std::string DefaultRule{};
  bool ExposedByDefault = false;
  std::string DCOSToken{};
  std::optional<types::ClientTLS> TLS{};
  types::Duration DialerTimeout{};
  types::Duration ResponseHeaderTimeout{};
  types::Duration TLSHandshakeTimeout{};
  types::Duration KeepAlive{};
  bool ForceTaskHostname = false;
  std::optional<MarathonBasic> Basic{};
  bool RespectReadinessChecks = false;
  // Watch and ExposedByDefault on, http://127.0.0.1:8080, the Host rule of the normalised
  // name, dialer 5 s, response header 60 s, TLS handshake 5 s, keep-alive 10 s.
  void SetDefaults();
  bool operator==(const MarathonProvider&) const = default;
};
struct ConsulCatalogHTTPAuth {
  std::string Username{};
  std::string Password{};
  bool operator==(const ConsulCatalogHTTPAuth&) const = default;
};
// How the Consul catalog provider reaches its agent.
struct ConsulCatalogEndpoint {
  std::string Address{};
  std::string Scheme{};
  std::string DataCenter{};
  std::string Token{};
  std::optional<types::ClientTLS> TLS{};
  std::optional<ConsulCatalogHTTPAuth> HTTPAuth{};
  types::Duration EndpointWaitTime{};
  // "http://127.0.0.1:8500".
  void SetDefaults() { Address = "http://127.0.0.1:8500"; }
  bool operator==(const ConsulCatalogEndpoint&) const = default;
};
// The Consul catalog provider's settings (engine/pkg/provider/consulcatalog reads them).
struct ConsulCatalogProvider {
  std::string Constraints{};
  std::optional<ConsulCatalogEndpoint> Endpoint{};
  std::string Prefix{};
  types::Duration RefreshInterval{};
  bool RequireConsistent = false;
  bool Stale = false;
  bool Cache = false;
  bool ExposedByDefault = false;
  std::string DefaultRule{};
  // The local agent, the prefix "drovane", a 15 s refresh, ExposedByDefault on and the Host
  // rule of the normalised name.
  void SetDefaults();
  bool operator==(const ConsulCatalogProvider&) const = default;
};
struct RestProvider {
  bool Insecure = false;
  bool operator==(const RestProvider&) const = default;
};
// The file provider's settings (engine/pkg/provider/file reads them).
struct FileProvider {
  std::string Directory{};
  bool Watch = false;
  std::string Filename{};
  bool DebugLogGeneratedTemplate = false;
  void SetDefaults() { Watch = true, Filename.clear(); }
  bool operator==(const FileProvider&) const = default;
};
// The Kubernetes custom-resource provider's settings (engine/pkg/provider/kubernetes/crd reads them).
struct KubernetesCRDProvider {
  std::string Endpoint{};
  std::string Token{};
  std::string CertAuthFilePath{};
  bool DisablePassHostHeaders = false;
  types::List<std::string> Namespaces{};
  std::string LabelSelector{};
  std::string IngressClass{};
  types::Duration ThrottleDuration{};
  bool operator==(const KubernetesCRDProvider&) const = default;
};
// The address the Ingress provider publishes in the status of the Ingresses it serves.
struct KubernetesIngressEndpoint {
  std::string IP{};
  std::string Hostname{};
  std::string PublishedService{};
  bool operator==(const KubernetesIngressEndpoint&) const = default;
};
// The Kubernetes Ingress provider's settings (engine/pkg/provider/kubernetes/ingress reads them).
struct KubernetesIngressProvider {
  std::string Endpoint{};
  std::string Token{};
  std::string CertAuthFilePath{};
  bool DisablePassHostHeaders = false;
  types::List<std::string> Namespaces{};
  std::string LabelSelector{};
  std::string IngressClass{};
  std::optional<KubernetesIngressEndpoint> IngressEndpoint{};
  types::Duration ThrottleDuration{};
  bool operator==(const KubernetesIngressProvider&) const = default;
};
// The key-value providers' settings (engine/pkg/provider/kv reads them): one record per store,
// the four differing only in the default endpoint their SetDefaults gives.
struct KVProvider {
  std::string RootKey{};
  std::vector<std::string> Endpoints{};
  std::string Username{};
  std::string Password{};
  std::optional<types::ClientTLS> TLS{};
  bool operator==(const KVProvider&) const = default;
};
// Root key "drovane", endpoint 127.0.0.1:8500.
struct ConsulProvider : KVProvider {
  void SetDefaults();
  bool operator==(const ConsulProvider&) const = default;
};
// Root key "drovane", endpoint 127.0.0.1:2379.
struct EtcdProvider : KVProvider {
  void SetDefaults();
  bool operator==(const EtcdProvider&) const = default;
};
// Root key "drovane", endpoint 127.0.0.1:2181.
struct ZooKeeperProvider : KVProvider {
  void SetDefaults();
  bool operator==(const ZooKeeperProvider&) const = default;
};
// Root key "drovane", endpoint 127.0.0.1:6379.
struct RedisProvider : KVProvider {
  void SetDefaults();
  bool operator==(const RedisProvider&) const = default;
};
// The DNS-01 settings of a certificate resolver.
struct ACMEDNSChallenge {
  std::string Provider{};
  types::Duration DelayBeforeCheck{};
  std::vector<std::string> Resolvers{};
  bool DisablePropagationCheck = false;
  bool operator==(const ACMEDNSChallenge&) const = default;
};
// The HTTP-01 settings: the entry point whose HTTP handler answers the tokens.
struct ACMEHTTPChallenge {
  std::string EntryPoint{};
  bool operator==(const ACMEHTTPChallenge&) const = default;
};
// TLS-ALPN-01 is on when the record is present.
struct ACMETLSChallenge {
  bool operator==(const ACMETLSChallenge&) const = default;
};
// One certificate resolver's ACME settings (the resolver package works on this record).
struct ACMEConfiguration {
  std::string Email{};
  std::string CAServer{};
  std::string Storage{};
  std::string KeyType{};
  std::optional<ACMEDNSChallenge> DNSChallenge{};
  std::optional<ACMEHTTPChallenge> HTTPChallenge{};
  std::optional<ACMETLSChallenge> TLSChallenge{};
  // caServer: the production directory; storage "acme.json"; keyType "RSA4096".
  void SetDefaults();
  bool operator==(const ACMEConfiguration&) const = default;
};

struct Global {
  bool CheckNewVersion = false;
  bool SendAnonymousUsage = false;
  bool operator==(const Global&) const = default;
};

struct ForwardingTimeouts {
  types::Duration DialTimeout{};
  types::Duration ResponseHeaderTimeout{};
  types::Duration IdleConnTimeout{};
  void SetDefaults();
  bool operator==(const ForwardingTimeouts&) const = default;
};

struct ServersTransport {
  bool InsecureSkipVerify = false;
  types::List<tls::FileOrContent> RootCAs{};
  std::int64_t MaxIdleConnsPerHost = 0;
  std::optional<static_::ForwardingTimeouts> ForwardingTimeouts{};
  bool operator==(const ServersTransport&) const = default;
};

struct Providers {
  types::Duration ProvidersThrottleDuration{};
  std::optional<DockerProvider> Docker{};
  std::optional<FileProvider> File{};
  std::optional<MarathonProvider> Marathon{};
  std::optional<KubernetesIngressProvider> KubernetesIngress{};
  std::optional<KubernetesCRDProvider> KubernetesCRD{};
  std::optional<RestProvider> Rest{};
  std::optional<RancherProvider> Rancher{};
  std::optional<ConsulCatalogProvider> ConsulCatalog{};
  std::optional<ConsulProvider> Consul{};
  std::optional<EtcdProvider> Etcd{};
  std::optional<ZooKeeperProvider> ZooKeeper{};
  std::optional<RedisProvider> Redis{};
  bool operator==(const Providers&) const = default;
};

// A read-only tree of the dashboard's files, set by the program.
class DashboardAssets;

struct API {
  bool Insecure = false;
  bool Dashboard = false;
  bool Debug = false;
  std::shared_ptr<const static_::DashboardAssets> DashboardAssets{};
  void SetDefaults();
  bool operator==(const API&) const = default;
};

struct Tracing {
  std::string ServiceName{};
  std::int64_t SpanNameLimit = 0;
  std::optional<tracing::jaeger::Config> Jaeger{};
  std::optional<tracing::zipkin::Config> Zipkin{};
  std::optional<tracing::datadog::Config> Datadog{};
  std::optional<tracing::instana::Config> Instana{};
  std::optional<tracing::haystack::Config> Haystack{};
  std::optional<tracing::elastic::Config> Elastic{};
  void SetDefaults();
  bool operator==(const Tracing&) const = default;
};

struct CertificateResolver {
  std::optional<ACMEConfiguration> ACME{};
  bool operator==(const CertificateResolver&) const = default;
};

struct Configuration {
  std::optional<static_::Global> Global{};
  std::optional<static_::ServersTransport> ServersTransport{};
  static_::EntryPoints EntryPoints{};
  std::optional<static_::Providers> Providers{};
  std::optional<static_::API> API{};
  std::optional<types::Metrics> Metrics{};
  std::optional<ping::Handler> Ping{};
  std::optional<types::DrovaneLog> Log{};
  std::optional<types::AccessLog> AccessLog{};
  std::optional<static_::Tracing> Tracing{};
  std::optional<types::HostResolverConfig> HostResolver{};
  types::Map<CertificateResolver> CertificatesResolvers{};

  // Derives what was left implicit (default and internal entry points, refresh intervals, ACME
  // CA servers). Cannot fail.
  void SetEffectiveConfiguration();
  // Checks the certificate resolvers.
  platform::core::Status ValidateConfiguration() const;
  bool operator==(const Configuration&) const = default;
};

// The CA server to use for `ca_server`: the default production directory when empty, the
// version 2 endpoint instead of a version 1 one.
std::string getSafeACMECAServer(const std::string& ca_server);

inline constexpr std::string_view kLetsEncryptProduction = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptV1Production = "https://acme-v01.api.letsencrypt.org/";
inline constexpr std::string_view kLetsEncryptFormerStaging = "https://acme-staging.api.letsencrypt.org/";
inline constexpr std::string_view kLetsEncryptV2Staging = "https://acme-staging-v02.api.letsencrypt.org/";

const parser::TypeInfo& DescribeType(const DockerProvider*);
const parser::TypeInfo& DescribeType(const RancherProvider*);
const parser::TypeInfo& DescribeType(const MarathonBasic*);
const parser::TypeInfo& DescribeType(const MarathonProvider*);
const parser::TypeInfo& DescribeType(const ConsulCatalogHTTPAuth*);
const parser::TypeInfo& DescribeType(const ConsulCatalogEndpoint*);
const parser::TypeInfo& DescribeType(const ConsulCatalogProvider*);
const parser::TypeInfo& DescribeType(const RestProvider*);
const parser::TypeInfo& DescribeType(const FileProvider*);
const parser::TypeInfo& DescribeType(const KVProvider*);
const parser::TypeInfo& DescribeType(const ConsulProvider*);
const parser::TypeInfo& DescribeType(const EtcdProvider*);
const parser::TypeInfo& DescribeType(const ZooKeeperProvider*);
const parser::TypeInfo& DescribeType(const RedisProvider*);
const parser::TypeInfo& DescribeType(const KubernetesCRDProvider*);
const parser::TypeInfo& DescribeType(const KubernetesIngressEndpoint*);
const parser::TypeInfo& DescribeType(const KubernetesIngressProvider*);
const parser::TypeInfo& DescribeType(const ACMEConfiguration*);
const parser::TypeInfo& DescribeType(const ACMEDNSChallenge*);
const parser::TypeInfo& DescribeType(const ACMEHTTPChallenge*);
const parser::TypeInfo& DescribeType(const ACMETLSChallenge*);
const parser::TypeInfo& DescribeType(const Global*);
const parser::TypeInfo& DescribeType(const ForwardingTimeouts*);
const parser::TypeInfo& DescribeType(const ServersTransport*);
const parser::TypeInfo& DescribeType(const Providers*);
const parser::TypeInfo& DescribeType(const API*);
const parser::TypeInfo& DescribeType(const Tracing*);
const parser::TypeInfo& DescribeType(const CertificateResolver*);
const parser::TypeInfo& DescribeType(const Configuration*);

}  // namespace engine::config::static_

#ifdef OMBRIX_TEST_RECORD_INSTANCES
#include "engine/pkg/config/static/instances.h"
OMBRIX_STATIC_RECORD_INSTANCES(extern)
#endif

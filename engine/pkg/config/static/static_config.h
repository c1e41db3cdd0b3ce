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
#include "engine/pkg/config/static/provider_records.h"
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

// Settings records that belong to ACME, whose package does not exist yet. Only the fields this
// configuration reads and writes are declared; the owning package replaces these. The
// providers' records are in provider_records.h.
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

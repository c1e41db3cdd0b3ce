// The providers' settings records of the static configuration (Providers holds one of each),
// apart from the rest of it: a provider's package names its own record here and does not parse
// the entry points, tracing back-ends and the other sections.
//
//   static_::DockerProvider settings;
//   settings.SetDefaults();   // the local daemon's socket, Watch and ExposedByDefault on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"
#include "engine/pkg/types/settings.h"

namespace engine::config::static_ {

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

}  // namespace engine::config::static_

/*
 * Answers yes/no questions about a decoded configuration, lists and checks its entry points, and
 * rewrites parts of it for the node it runs on. The last section describes each struct's fields to
 * the engine's parser, which decodes and encodes the structs through those descriptions. The
 * methods only read their object; ApplyProxySpecificConfig changes the one it is given, so a
 * caller that still needs the received values must copy them first.
 */
#include "pkg/config/static/static.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "platform/core/hostport.h"

namespace ombrix::config::static_ {

using ::engine::config::parser::TypeInfo;

// The member initializers leave the mode empty and the limits at 0, so these values exist only
// after this has run. Decoding an empty "mesh: {}" section yields them.
void MeshConfig::SetDefaults() {
  DefaultMode = "http";
  HTTPPortLimit = 10;
  TCPPortLimit = 25;
  UDPPortLimit = 25;
}

bool Config::EnablesSwarmNetworkDiscovery() const {
  // A missing section counts as off, and each test guards the dereference after it, so the order
  // matters.
  return Cluster && Cluster->Swarm && Cluster->Swarm->NetworkDiscovery;
}

bool Config::EnablesDockerSwarmModeProvider() const {
  const auto& providers = Configuration.Providers;
  return providers && providers->Docker && providers->Docker->SwarmMode;
}

std::vector<std::string> Config::TCPEntrypoints() const {
  std::vector<std::string> names;
  for (const auto& [name, ep] : Configuration.EntryPoints) {
    auto protocol = ep.GetProtocol();
    // An error is only logged, so the result must be tested again before it is read below.
    // ":443/quic" passes both checks and is listed.
    if (!protocol) ::engine::log::Errorf("Invalid protocol: {}", protocol.error().What());
    if (protocol && *protocol == "udp") continue;
    if (name == engine_static::kDefaultInternalEntryPointName) continue;
    names.push_back(name);
  }
  // Makes the result independent of the order in which the entry points are visited.
  std::sort(names.begin(), names.end());
  return names;
}

platform::core::Status Config::ValidateEntrypoints() const {
  std::map<std::string, std::string> seen;  // address -> first name
  for (const auto& [name, ep] : Configuration.EntryPoints) {
    auto [it, inserted] = seen.emplace(ep.Address, name);
    if (!inserted) {
      return platform::core::Failf("entrypoint {:?} conflicts with {:?}, using the same address {:?}", name, it->second,
                                   ep.Address);
    }
  }
  return platform::core::Ok();
}

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// One port variable overrides both defaults, so metrics and tracing then share a port. An IPv6
// host comes back in brackets.
std::string agentAddress(const std::string& host, const std::string& default_port) {
  return platform::core::JoinHostPort(host, envOr("DOGSTATSD_HOST_PORT", default_port));
}

}  // namespace

void ApplyProxySpecificConfig(Config& config) {
  const std::string host = envOr("DOGSTATSD_HOST_IP", "");
  auto& c = config.Configuration;
  // The host decides alone: without it a port variable has no effect and the configured addresses
  // stay.
  if (!host.empty()) {
    if (c.Metrics && c.Metrics->Datadog) c.Metrics->Datadog->Address = agentAddress(host, "8125");
    if (c.Tracing && c.Tracing->Datadog) c.Tracing->Datadog->LocalAgentHostPort = agentAddress(host, "8126");
  }
}

// The keys are the names used in configuration text and JSON, so renaming one stops existing
// configurations from decoding as before.
OMBRIX_DESCRIBE(CleanupConfig, "static.CleanupConfig",
                .Field<&CleanupConfig::GracePeriod>("GracePeriod", {.key = "gracePeriod", .always = true}))
OMBRIX_DESCRIBE(SwarmConfig, "static.SwarmConfig",
                .Field<&SwarmConfig::NetworkDiscovery>("NetworkDiscovery", {.key = "networkdiscovery", .always = true}))
OMBRIX_DESCRIBE(ClusterConfig, "static.ClusterConfig",
                .Field<&ClusterConfig::Cleanup>("Cleanup", {.key = "cleanup"})
                    .Field<&ClusterConfig::Swarm>("Swarm", {.key = "swarm"}))
OMBRIX_DESCRIBE(MeshConfig, "static.MeshConfig",
                .Field<&MeshConfig::ACL>("ACL", {.key = "acl"})
                    .Field<&MeshConfig::IgnoreNamespaces>("IgnoreNamespaces", {.key = "ignoreNamespaces"})
                    .Field<&MeshConfig::DefaultMode>("DefaultMode", {.key = "defaultMode"})
                    .Field<&MeshConfig::HTTPPortLimit>("HTTPPortLimit", {.key = "httpPortLimit"})
                    .Field<&MeshConfig::TCPPortLimit>("TCPPortLimit", {.key = "tcpPortLimit"})
                    .Field<&MeshConfig::UDPPortLimit>("UDPPortLimit", {.key = "udpPortLimit"})
                    .Field<&MeshConfig::Log>("Log", {.key = "log"})
                    .Field<&MeshConfig::Tracing>("Tracing", {.key = "tracing"})
                    .Field<&MeshConfig::Metrics>("Metrics", {.key = "metrics"}))
OMBRIX_DESCRIBE(Config, "static.Config",
                .Field<&Config::Configuration>("Configuration", {.embedded = true})
                    .Field<&Config::AuthSources>("AuthSources", {.key = "authSources"})
                    .Field<&Config::Cluster>("Cluster", {.key = "cluster"})
                    .Field<&Config::Mesh>("Mesh", {.key = "mesh", .label = "allowEmpty", .file = "allowEmpty"}))

}  // namespace ombrix::config::static_

// Config: the cluster's static configuration: the engine's static configuration plus the
// sections only a cluster has (housekeeping and the service mesh). Controllers validate and
// store it; every proxy receives it through its static task and adapts it to its own node
// with ApplyProxySpecificConfig before applying it.
//
//   Config c;  // decoded from JSON, TOML or YAML
//   if (auto st = c.ValidateEntrypoints(); !st) refuse(st.error());
//   c.TCPEntrypoints();       // {"admin", "web"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/metrics.h"
#include "engine/pkg/types/nullable.h"
#include "engine/pkg/types/settings.h"
#include "pkg/auth/source.h"
#include "platform/core/result.h"

namespace ombrix::config::static_ {

namespace engine_static = ::engine::config::static_;
namespace types = ::engine::types;

struct CleanupConfig {
  types::Duration GracePeriod{};  // how long a proxy may stay down before it is removed
  bool operator==(const CleanupConfig&) const = default;
};

struct SwarmConfig {
  bool NetworkDiscovery = false;
  bool operator==(const SwarmConfig&) const = default;
};

struct ClusterConfig {
  std::optional<CleanupConfig> Cleanup{};
  std::optional<SwarmConfig> Swarm{};
  bool operator==(const ClusterConfig&) const = default;
};

struct MeshConfig {
  bool ACL = false;
  types::List<std::string> IgnoreNamespaces{};
  std::string DefaultMode{};  // "http" or "tcp"
  std::int64_t HTTPPortLimit = 0;
  std::int64_t TCPPortLimit = 0;
  std::int64_t UDPPortLimit = 0;
  std::optional<types::DrovaneLog> Log{};
  std::optional<engine_static::Tracing> Tracing{};
  std::optional<types::Metrics> Metrics{};

  // Mode "http", 10 HTTP, 25 TCP and 25 UDP ports.
  void SetDefaults();
  bool operator==(const MeshConfig&) const = default;
};

struct Config {
  engine_static::Configuration Configuration{};  // its keys stand at the top level
  // The authentication sources of the plugin middlewares, by name.
  auth::Sources AuthSources{};
  std::optional<ClusterConfig> Cluster{};
  std::optional<MeshConfig> Mesh{};

  bool EnablesSwarmNetworkDiscovery() const;
  // A Docker provider in Swarm mode, which network discovery needs.
  bool EnablesDockerSwarmModeProvider() const;
  bool UsesMesh() const { return Mesh.has_value(); }
  // The TCP entry points but the internal one, sorted. An invalid protocol is logged and
  // counted as TCP.
  std::vector<std::string> TCPEntrypoints() const;
  // Two entry points written with the same address conflict.
  platform::core::Status ValidateEntrypoints() const;

  bool operator==(const Config&) const = default;
};

// Adapts a received configuration to the proxy it runs on: the Datadog agent addresses from
// DOGSTATSD_HOST_IP and DOGSTATSD_HOST_PORT.
void ApplyProxySpecificConfig(Config& config);

const ::engine::config::parser::TypeInfo& DescribeType(const CleanupConfig*);
const ::engine::config::parser::TypeInfo& DescribeType(const SwarmConfig*);
const ::engine::config::parser::TypeInfo& DescribeType(const ClusterConfig*);
const ::engine::config::parser::TypeInfo& DescribeType(const MeshConfig*);
const ::engine::config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace ombrix::config::static_

// The options of the controller command: who the node is, where it keeps its state, how it
// reaches its peers, where its join tokens live, and its control API. DefaultConfig holds the
// command's defaults; Validate names the first problem.
//
//   Config cfg = DefaultConfig();
//   cfg.Advertise = "10.0.0.1:4242";
//   if (auto st = cfg.Validate(); !st) ...;
//   auto discoverer = cfg.Discoverer(logger);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/types/duration.h"
#include "pkg/cluster/discovery/discovery.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/token/store.h"
#include "pkg/cmd/ombrix/controller/api.h"
#include "platform/core/result.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Status;

struct StaticDiscoveryConfig {
  // host:port addresses separated by ",".
  std::string Peers{};
  bool operator==(const StaticDiscoveryConfig&) const = default;
};

struct DNSDiscoveryConfig {
  int64_t BootstrapExpected = 0;
  std::string Domain{};
  std::string Port{};  // empty: "4242"
  bool operator==(const DNSDiscoveryConfig&) const = default;
};

// At most one method; none means static discovery of this node alone.
struct DiscoveryConfig {
  std::optional<StaticDiscoveryConfig> Static{};
  std::optional<DNSDiscoveryConfig> DNS{};

  Status Validate() const;
  bool operator==(const DiscoveryConfig&) const = default;
};

struct Config {
  std::string Name{};
  std::string StateDir{};
  // The orchestration layer's control socket of this node.
  std::string Socket{};
  std::string Bind{};
  std::string Advertise{};
  std::optional<cluster::token::StoreConfig> JoinToken{};
  std::optional<cluster::log::Config> Log{};
  std::optional<DiscoveryConfig> Discovery{};
  std::optional<APIConfig> API{};
  // How often the cleanup service looks for proxies that have stayed down for longer than its
  // grace period; zero or less means every 10 minutes.
  engine::types::Duration CleanupInterval{};

  // The first failing check, in a fixed order (see config.cpp).
  Status Validate() const;
  // The discoverer this (validated) configuration selects.
  std::unique_ptr<cluster::discovery::Discoverer> Discoverer(const engine::log::Logger& logger) const;
  bool operator==(const Config&) const = default;
};

// The command's defaults: the host name, "/var/lib/ombrix", "/var/run/ombrix/cluster.sock",
// "0.0.0.0:4242", no advertise address, join tokens in "/var/run/secrets", an empty discovery
// record and the API on "/var/run/ombrix/omctl.sock" and ":55055".
Config DefaultConfig();

const engine::config::parser::TypeInfo& DescribeType(const StaticDiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const DNSDiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const DiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const Config*);

// How the node enters the cluster.
enum class Action : uint8_t {
  kStart = 1,      // from its saved state
  kBootstrap = 2,  // as a new cluster
  kJoin = 3,       // an existing cluster
};

// "start", "bootstrap", "join"; "unknown" for any other value.
std::string_view String(Action action);

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace ombrix::cmd::ombrix::controller

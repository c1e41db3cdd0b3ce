// The proxy node's options and its way into the cluster: a worker that joins every time from
// an empty node directory, with the proxy join token, through the first controller that
// accepts a TCP connection.
//
//   Config cfg = DefaultConfig();
//   if (auto st = cfg.Validate(); !st) ...;
//   Configurator c(cfg.Discoverer(logger), tokens, cluster::ProbeTCP, logger);
//   auto settings = c.Build(setupCtx, cfg, &executor);
//
// Build runs once per process start, on the start-up's thread; its dial attempts are made one
// after another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/log/logger.h"
#include "pkg/cluster/dial.h"
#include "pkg/cluster/discovery/discovery.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/node.h"
#include "pkg/cluster/poll.h"
#include "pkg/cluster/token/store.h"
#include "platform/core/result.h"
#include "platform/orchestration/exec/exec.h"
#include "platform/orchestration/node/worker.h"

namespace ombrix::cluster::proxy {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using platform::core::Status;

struct StaticDiscoveryConfig {
  std::string Peers{};
  bool operator==(const StaticDiscoveryConfig&) const = default;
};

struct DNSDiscoveryConfig {
  std::string Domain{};
  std::string Port{};  // empty: "4242"
  bool operator==(const DNSDiscoveryConfig&) const = default;
};

struct DiscoveryConfig {
  std::optional<StaticDiscoveryConfig> Static{};
  std::optional<DNSDiscoveryConfig> DNS{};
  Status Validate() const;
  bool operator==(const DiscoveryConfig&) const = default;
};

struct DistributedConfig {
  // Where the distributed features are served, "host:port" with a decimal port.
  std::string Listen{};
  Status Validate() const;
  bool operator==(const DistributedConfig&) const = default;
};

struct Config {
  std::string Name{};
  std::string StateDir{};
  std::string Role{};  // "ingress" or "mesh"
  std::optional<token::StoreConfig> JoinToken{};
  std::optional<log::Config> Log{};
  std::optional<DiscoveryConfig> Discovery{};
  std::optional<DistributedConfig> Distributed{};

  // The first failing check; also refuses a Name that is no single directory name, since the
  // node directory StateDir/Name is wiped at every start.
  Status Validate() const;
  std::unique_ptr<discovery::Discoverer> Discoverer(const engine::log::Logger& logger) const;
  bool operator==(const Config&) const = default;
};

// The host name, "/var/lib/ombrix", role "ingress", join tokens in "/var/run/secrets", no
// discovery and the distributed features on ":8484".
Config DefaultConfig();

// Returned by identity.
const Error& ErrNoDiscovery();        // "one discovery method (static or DNS) must be specified"
const Error& ErrNoDistributedAddr();  // "missing advertise address for the distributed features"

const engine::config::parser::TypeInfo& DescribeType(const StaticDiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const DNSDiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const DiscoveryConfig*);
const engine::config::parser::TypeInfo& DescribeType(const DistributedConfig*);
const engine::config::parser::TypeInfo& DescribeType(const Config*);

// The port of a validated distributed address; 8484 when the address has none.
int DistributedPort(const Config& cfg);

// Prepares the node directory StateDir/Name for a fresh join: removes it, unless it holds
// saved state that is not a proxy's own (a controller's "state.json" on the same host), which
// is refused and left untouched.
Status WipeNodeDirectory(const std::string& dir);

class Configurator {
 public:
  Configurator(std::shared_ptr<discovery::Discoverer> discoverer, std::shared_ptr<token::Store> tokens, Dialer dialer,
               engine::log::Logger logger)
      : discoverer_(std::move(discoverer)),
        tokens_(std::move(tokens)),
        dialer_(std::move(dialer)),
        logger_(std::move(logger)) {}

  Result<platform::orchestration::node::WorkerSettings> Build(const Context& ctx, const Config& cfg,
                                                              platform::orchestration::exec::Executor* executor);

  // The waits' pace and the peer picking limit; tests shorten them.
  PollOptions poll{.interval = std::chrono::seconds(1), .stop_short_of_deadline = true};
  std::chrono::nanoseconds pickLimit = std::chrono::seconds(30);

 private:
  Result<token::Token> waitForProxyToken(const Context& ctx);
  Result<std::string> pickJoinPeer(const Context& ctx, const std::vector<std::string>& peers);

  std::shared_ptr<discovery::Discoverer> discoverer_;
  std::shared_ptr<token::Store> tokens_;
  Dialer dialer_;
  engine::log::Logger logger_;
};

// The proxy's ready hook: it only logs "Node is initialized".
EventHandler Init(engine::log::Logger logger);

}  // namespace ombrix::cluster::proxy

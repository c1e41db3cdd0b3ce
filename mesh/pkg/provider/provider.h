// Provider: the mesh configuration builder. It turns one topology into the whole dynamic
// configuration of the mesh proxies: per service port a router on the mesh entry point of the
// port ("http-5000", "tcp-10000", "udp-15000") and a service over the pods; in ACL mode
// block-all routers and the routers of traffic targets with allow lists instead; and weighted
// services for traffic splits.
//
//   Provider p(Config{.MinHTTPPort = 5000, .MaxHTTPPort = 5009, .DefaultTrafficType = "http"},
//              tcp_table, udp_table, annotations::BuildMiddlewares, logger);
//   dynamic::Configuration cfg = p.BuildConfig(topology);   // problems land in topology's Errors
//
// BuildConfig runs on the mesh controller's one worker; it only appends errors to the topology.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "mesh/pkg/annotations/annotations.h"
#include "mesh/pkg/topology/topology.h"

namespace mesh::provider {

namespace dynamic = engine::config::dynamic;

// The mesh port assigned to one port of a service.
class PortFinder {
 public:
  virtual ~PortFinder() = default;
  virtual std::pair<int32_t, bool> Find(const std::string& ns, const std::string& name, int32_t port) const = 0;
};

using MiddlewareBuilder =
    std::function<platform::core::Result<std::map<std::string, dynamic::Middleware>>(const annotations::Annotations&)>;

struct Config {
  int32_t MinHTTPPort = 0;
  int32_t MaxHTTPPort = 0;  // inclusive
  bool ACL = false;
  std::string DefaultTrafficType{};
};

// The prefix of every name built for a service: its namespace, "-", its name. A hyphen of the
// namespace is doubled, so that namespace "a-b" with service "c" ("a--b-c") and namespace "a"
// with service "b-c" ("a-b-c") never share a name; names of namespaces without hyphens read as
// before ("default-whoami").
std::string ServicePrefix(const std::string& ns, const std::string& name);

// The ping handler of the mesh proxies' "drovane" entry point, as the proxies themselves reach it.
inline constexpr std::string_view kDefaultReadinessURL = "http://127.0.0.1:8080";

// What every mesh proxy configuration holds: the "readiness" router on "readiness" to the ping
// handler at `readinessURL`, "block-all-service" with no servers and "block-all-middleware"
// admitting nobody.
dynamic::Configuration BaseConfiguration(const std::string& readinessURL = std::string(kDefaultReadinessURL));

// 1000 × weight + the number of "&&" and of "||" in the rule.
int64_t getRulePriority(const std::string& rule, int64_t weight);

class Provider {
 public:
  Provider(Config config, std::shared_ptr<const PortFinder> tcp, std::shared_ptr<const PortFinder> udp,
           MiddlewareBuilder middlewares, engine::log::Logger logger)
      : config_(std::move(config)),
        tcpStateTable_(std::move(tcp)),
        udpStateTable_(std::move(udp)),
        buildServiceMiddleware_(std::move(middlewares)),
        logger_(std::move(logger)) {}

  // Never fails: every problem is recorded in the topology's Errors lists and logged.
  // `mesh_proxies` are the mesh proxy pods' addresses: the only sources whose X-Forwarded-For
  // header the indirect routers of ACL mode believe.
  dynamic::Configuration BuildConfig(topology::Topology& t, const std::vector<std::string>& mesh_proxies = {}) const;

  platform::core::Result<std::string> buildHTTPEntrypoint(int position) const;
  platform::core::Result<std::string> buildTCPEntrypoint(const topology::Service& svc, int32_t port) const;
  platform::core::Result<std::string> buildUDPEntrypoint(const topology::Service& svc, int32_t port) const;

 private:
  class Build;

  Config config_;
  std::shared_ptr<const PortFinder> tcpStateTable_;
  std::shared_ptr<const PortFinder> udpStateTable_;
  MiddlewareBuilder buildServiceMiddleware_;
  engine::log::Logger logger_;
};

}  // namespace mesh::provider

// Client: the parts of Consul's HTTP API the Consul catalog provider reads: the services of the
// catalog with their tags, and the catalog and health entries of one service, optionally
// filtered by one tag, with stale, consistent or agent-cached reads.
//
//   auto c = consulcatalog::Client::New({.Address = "http://127.0.0.1:8500", .Token = token});
//   auto services = (*c)->Services(ctx, {});              // name -> tags
//   auto entries = (*c)->Service(ctx, "web", "", {});      // one entry per instance
//   auto health = (*c)->Health(ctx, "web", "", {});        // aggregated status per instance
//
// Calls block the calling thread; a client may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace platform::consulcatalog {

struct BasicAuth {
  std::string Username{};
  std::string Password{};
};

struct Config {
  // "127.0.0.1:8500" or with a scheme, "https://consul.internal:8501".
  std::string Address = "127.0.0.1:8500";
  // Used when the address has no scheme; empty: "http".
  std::string Scheme{};
  std::string Datacenter{};
  // Sent as "X-Consul-Token" on every request; empty: the agent's default token.
  std::string Token{};
  // The wait of blocking queries; zero: the agent's default.
  std::chrono::nanoseconds WaitTime{0};
  std::optional<BasicAuth> HttpAuth{};
  std::optional<http::ClientTLSConfig> TLS{};
};

struct QueryOptions {
  bool AllowStale = false;
  bool RequireConsistent = false;
  bool UseCache = false;
};

// One instance of a service in the catalog.
struct CatalogService {
  std::string ServiceID{};
  std::string Node{};
  std::string ServiceName{};
  std::string ServiceAddress{};
  std::string Address{};  // the node's
  int64_t ServicePort = 0;
  std::vector<std::string> ServiceTags{};
};

// One instance's health: its node, service ID and the status its checks add up to:
// "maintenance", "critical", "warning", "passing", or empty for a check in an unknown state.
struct ServiceHealth {
  std::string Node{};
  std::string ServiceID{};
  std::string Status{};
};

// The status of a list of checks (their CheckID and Status).
std::string AggregatedStatus(const std::vector<std::pair<std::string, std::string>>& checks);

class Client {
 public:
  static core::Result<std::shared_ptr<Client>> New(Config config);
  virtual ~Client() = default;

  // GET "/v1/catalog/services".
  virtual core::Result<std::map<std::string, std::vector<std::string>>> Services(const core::Context& ctx,
                                                                                 const QueryOptions& q) = 0;
  // GET "/v1/catalog/service/<name>" with the tag filter when `tag` is not empty.
  virtual core::Result<std::vector<CatalogService>> Service(const core::Context& ctx, const std::string& name,
                                                            const std::string& tag, const QueryOptions& q) = 0;
  // GET "/v1/health/service/<name>": every instance, passing or not.
  virtual core::Result<std::vector<ServiceHealth>> Health(const core::Context& ctx, const std::string& name,
                                                          const std::string& tag, const QueryOptions& q) = 0;
};

}  // namespace platform::consulcatalog

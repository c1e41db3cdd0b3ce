// The dynamic configuration envelope: what a provider sends (Message), the whole configuration
// of one provider or of the merge (Configuration), and the watcher's latest configuration per
// provider (Configurations). Records are values: copying is the deep copy.
//
//   dynamic::Configuration c;
//   c.HTTP.emplace().Routers["api"] = dynamic::Router{.Service = "api", .Rule = "Path(`/`)"};
//   std::string wire = parser::MarshalJSON(c);   // travels between nodes
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/http_config.h"
#include "engine/pkg/config/dynamic/middlewares.h"
#include "engine/pkg/config/dynamic/tcp_config.h"
#include "engine/pkg/tls/tls_records.h"

namespace engine::config::dynamic {

struct HTTPConfiguration {
  types::Map<std::optional<Router>> Routers{};
  types::Map<std::optional<Service>> Services{};
  types::Map<std::optional<Middleware>> Middlewares{};
  types::Map<std::optional<Model>> Models{};
  bool operator==(const HTTPConfiguration&) const = default;
};

struct TLSConfiguration {
  types::List<std::optional<tls::CertAndStores>> Certificates{};
  types::Map<tls::Options> Options{};
  types::Map<tls::Store> Stores{};
  bool operator==(const TLSConfiguration&) const = default;
};

struct Configuration {
  std::optional<HTTPConfiguration> HTTP{};
  std::optional<TCPConfiguration> TCP{};
  std::optional<UDPConfiguration> UDP{};
  std::optional<TLSConfiguration> TLS{};

  Configuration DeepCopy() const { return *this; }
  bool operator==(const Configuration&) const = default;
};

// Sections whose maps are present and empty, for a provider to fill. The watcher skips a
// configuration that holds no map at all, so one that has nothing to route must still carry
// its empty maps to take the routes of the last one away.
//
//   dynamic::Configuration conf = dynamic::EmptyConfiguration();
//   conf.HTTP->Routers["api"] = dynamic::Router{.Service = "api"};
//
// Routers, services and middlewares (models stay absent).
HTTPConfiguration EmptyHTTPConfiguration();
// Routers and services.
TCPConfiguration EmptyTCPConfiguration();
UDPConfiguration EmptyUDPConfiguration();
// Options and stores (certificates stay absent).
TLSConfiguration EmptyTLSConfiguration();
// The HTTP, TCP and UDP sections, each as above; TLS stays absent.
Configuration EmptyConfiguration();

// Provider name to that provider's last configuration.
using Configurations = types::Map<std::optional<Configuration>>;

// What a provider sends: its name and its whole configuration. In process only.
struct Message {
  std::string ProviderName{};
  std::optional<dynamic::Configuration> Configuration{};

  Message DeepCopy() const { return *this; }
  bool operator==(const Message&) const = default;
};

// A copy of an optional record: none for none.
template <typename T>
std::optional<T> DeepCopy(const std::optional<T>& v) {
  return v;
}

const parser::TypeInfo& DescribeType(const HTTPConfiguration*);
const parser::TypeInfo& DescribeType(const TLSConfiguration*);
const parser::TypeInfo& DescribeType(const Configuration*);

}  // namespace engine::config::dynamic

#ifdef OMBRIX_TEST_RECORD_INSTANCES
#include "engine/pkg/config/dynamic/instances.h"
OMBRIX_DYNAMIC_RECORD_INSTANCES(extern)
#endif

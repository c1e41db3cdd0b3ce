// HTTP routers, router models and services of the dynamic configuration. Plain value records:
// copying is the deep copy, == the structural equality (absent differs from present-but-empty).
//
//   dynamic::Router r{.EntryPoints = {"web"}, .Service = "api", .Rule = "Host(`a.test`)"};
//   r.TLS.emplace();   // present and empty: the router takes requests that came over TLS
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/domains.h"
#include "engine/pkg/types/nullable.h"

namespace engine::config::dynamic {

using types::List;
using types::Map;

// Like the other records here it has no constructor and stays an aggregate, which is what permits
// designated initializers. These must follow declaration order, so reordering members breaks
// callers that name them.
struct RouterTLSConfig {
  std::string Options{};
  std::string CertResolver{};
  List<types::Domain> Domains{};
  bool operator==(const RouterTLSConfig&) const = default;
};

// Service is text and not a Service record, so a router can be built, copied and compared without
// the service existing. Nothing in this record checks Rule or Service.
struct Router {
  List<std::string> EntryPoints{};
  List<std::string> Middlewares{};
  std::string Service{};
  std::string Rule{};
  // A plain integer: a priority that was not given and an explicit 0 are the same value.
  std::int64_t Priority = 0;
  std::optional<RouterTLSConfig> TLS{};
  bool operator==(const Router&) const = default;
};

// Carries Middlewares and TLS with the same types as in Router, so values can be assigned from one
// to the other without conversion.
struct Model {
  List<std::string> Middlewares{};
  std::optional<RouterTLSConfig> TLS{};
  bool operator==(const Model&) const = default;
};

// The two flags are plain bools, so a flag left out cannot be told from one set to false.
struct Cookie {
  std::string Name{};
  bool Secure = false;
  bool HTTPOnly = false;
  std::string SameSite{};
  bool operator==(const Cookie&) const = default;
};

struct Sticky {
  // The type is qualified because the member has the same name: inside the class, Cookie means the
  // member, and an unqualified use in this declaration would clash with it. The same holds for the
  // other dynamic:: members below.
  std::optional<dynamic::Cookie> Cookie{};
  bool operator==(const Sticky&) const = default;
};

// A freshly built Server has an empty Scheme; "http" appears only after SetDefaults. Port is text,
// so an unset port is the empty string and not 0.
struct Server {
  std::string URL{};
  std::string Scheme{};
  std::string Port{};
  void SetDefaults();
  bool operator==(const Server&) const = default;
};

// Port is an integer here, unlike the text Port of Server, so converting between the two needs a
// parse or a format step.
struct HealthCheck {
  std::string Scheme{};
  std::string Path{};
  std::int64_t Port = 0;
  // Interval and Timeout are kept as text and compared by spelling: "60s" and "1m" make two
  // records unequal.
  std::string Interval{};
  std::string Timeout{};
  std::string Hostname{};
  // Three states: absent, false and true. Code that reads it has to handle the absent one, which a
  // record has until SetDefaults or an assignment fills it.
  std::optional<bool> FollowRedirects{};
  Map<std::string> Headers{};
  void SetDefaults();
  bool operator==(const HealthCheck&) const = default;
};

struct ResponseForwarding {
  std::string FlushInterval{};
  bool operator==(const ResponseForwarding&) const = default;
};

struct ServersLoadBalancer {
  std::optional<dynamic::Sticky> Sticky{};
  // The one member that == looks at and Mergeable does not, so two records can be mergeable and
  // still unequal.
  List<Server> Servers{};
  std::optional<dynamic::HealthCheck> HealthCheck{};
  std::optional<bool> PassHostHeader{};
  std::optional<dynamic::ResponseForwarding> ResponseForwarding{};

  void SetDefaults();
  // Equal in everything but the server lists; both records stay as they are.
  bool Mergeable(const ServersLoadBalancer& other) const;
  bool operator==(const ServersLoadBalancer&) const = default;
};

// Weight is an optional so that an explicit 0 survives next to "not given"; reading it without a
// check is valid only once it has been filled.
struct WRRService {
  std::string Name{};
  std::optional<std::int64_t> Weight{};
  void SetDefaults();
  bool operator==(const WRRService&) const = default;
};

struct WeightedRoundRobin {
  List<WRRService> Services{};
  std::optional<dynamic::Sticky> Sticky{};
  bool operator==(const WeightedRoundRobin&) const = default;
};

struct MirrorService {
  std::string Name{};
  // Starts at 0, and the type sets no range: values below 0 or above 100 can be stored.
  std::int64_t Percent = 0;
  bool operator==(const MirrorService&) const = default;
};

struct Mirroring {
  std::string Service{};
  // Absent, -1 from SetDefaults and a configured size are three different values for ==, so a
  // defaulted record does not equal a plain Mirroring{}.
  std::optional<std::int64_t> MaxBodySize{};
  List<MirrorService> Mirrors{};
  void SetDefaults();
  bool operator==(const Mirroring&) const = default;
};

// Exactly one field is meant to be present; the service manager refuses any other shape.
struct Service {
  // The type itself does not enforce the choice: none or several of the three can be filled, and
  // == compares all three, including which are present. Switching the kind of a service means
  // resetting the old field as well as filling the new one.
  std::optional<ServersLoadBalancer> LoadBalancer{};
  std::optional<WeightedRoundRobin> Weighted{};
  std::optional<dynamic::Mirroring> Mirroring{};
  bool operator==(const Service&) const = default;
};

// The unnamed pointer parameter selects the overload by record type. Because the overloads live in
// the records' own namespace, argument-dependent lookup finds them from code in other namespaces.
// The argument needs a typed pointer: a bare nullptr would fit every overload equally and be
// ambiguous.
const parser::TypeInfo& DescribeType(const RouterTLSConfig*);
const parser::TypeInfo& DescribeType(const Router*);
const parser::TypeInfo& DescribeType(const Model*);
const parser::TypeInfo& DescribeType(const Cookie*);
const parser::TypeInfo& DescribeType(const Sticky*);
const parser::TypeInfo& DescribeType(const Server*);
const parser::TypeInfo& DescribeType(const HealthCheck*);
const parser::TypeInfo& DescribeType(const ResponseForwarding*);
const parser::TypeInfo& DescribeType(const ServersLoadBalancer*);
const parser::TypeInfo& DescribeType(const WRRService*);
const parser::TypeInfo& DescribeType(const WeightedRoundRobin*);
const parser::TypeInfo& DescribeType(const MirrorService*);
const parser::TypeInfo& DescribeType(const Mirroring*);
const parser::TypeInfo& DescribeType(const Service*);

}  // namespace engine::config::dynamic

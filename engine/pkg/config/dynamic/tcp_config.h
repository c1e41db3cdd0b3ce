// TCP and UDP sections of the dynamic configuration: routers and their services.
//
//   dynamic::TCPRouter r{.EntryPoints = {"tcp"}, .Service = "db", .Rule = "HostSNI(`*`)"};
//   r.TLS = dynamic::RouterTCPTLSConfig{.Passthrough = true};
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/domains.h"
#include "engine/pkg/types/nullable.h"

namespace engine::config::dynamic {

struct RouterTCPTLSConfig {
  bool Passthrough = false;
  std::string Options{};
  std::string CertResolver{};
  types::List<types::Domain> Domains{};
  bool operator==(const RouterTCPTLSConfig&) const = default;
};

struct TCPRouter {
  types::List<std::string> EntryPoints{};
  std::string Service{};
  std::string Rule{};
  std::optional<RouterTCPTLSConfig> TLS{};
  bool operator==(const TCPRouter&) const = default;
};

struct TCPServer {
  std::string Address{};
  std::string Port{};
  bool operator==(const TCPServer&) const = default;
};

struct TCPServersLoadBalancer {
  std::optional<std::int64_t> TerminationDelay{};  // milliseconds; negative: no limit
  types::List<TCPServer> Servers{};
  void SetDefaults();
  bool Mergeable(const TCPServersLoadBalancer& other) const;
  bool operator==(const TCPServersLoadBalancer&) const = default;
};

struct TCPWRRService {
  std::string Name{};
  std::optional<std::int64_t> Weight{};
  void SetDefaults();
  bool operator==(const TCPWRRService&) const = default;
};

struct TCPWeightedRoundRobin {
  types::List<TCPWRRService> Services{};
  bool operator==(const TCPWeightedRoundRobin&) const = default;
};

struct TCPService {
  std::optional<TCPServersLoadBalancer> LoadBalancer{};
  std::optional<TCPWeightedRoundRobin> Weighted{};
  bool operator==(const TCPService&) const = default;
};

struct TCPConfiguration {
  types::Map<std::optional<TCPRouter>> Routers{};
  types::Map<std::optional<TCPService>> Services{};
  bool operator==(const TCPConfiguration&) const = default;
};

struct UDPRouter {
  types::List<std::string> EntryPoints{};
  std::string Service{};
  bool operator==(const UDPRouter&) const = default;
};

struct UDPServer {
  std::string Address{};
  std::string Port{};
  bool operator==(const UDPServer&) const = default;
};

struct UDPServersLoadBalancer {
  types::List<UDPServer> Servers{};
  bool Mergeable(const UDPServersLoadBalancer&) const { return true; }
  bool operator==(const UDPServersLoadBalancer&) const = default;
};

struct UDPWRRService {
  std::string Name{};
  std::optional<std::int64_t> Weight{};
  void SetDefaults();
  bool operator==(const UDPWRRService&) const = default;
};

struct UDPWeightedRoundRobin {
  types::List<UDPWRRService> Services{};
  bool operator==(const UDPWeightedRoundRobin&) const = default;
};

struct UDPService {
  std::optional<UDPServersLoadBalancer> LoadBalancer{};
  std::optional<UDPWeightedRoundRobin> Weighted{};
  bool operator==(const UDPService&) const = default;
};

struct UDPConfiguration {
  types::Map<std::optional<UDPRouter>> Routers{};
  types::Map<std::optional<UDPService>> Services{};
  bool operator==(const UDPConfiguration&) const = default;
};

const parser::TypeInfo& DescribeType(const RouterTCPTLSConfig*);
const parser::TypeInfo& DescribeType(const TCPRouter*);
const parser::TypeInfo& DescribeType(const TCPServer*);
const parser::TypeInfo& DescribeType(const TCPServersLoadBalancer*);
const parser::TypeInfo& DescribeType(const TCPWRRService*);
const parser::TypeInfo& DescribeType(const TCPWeightedRoundRobin*);
const parser::TypeInfo& DescribeType(const TCPService*);
const parser::TypeInfo& DescribeType(const TCPConfiguration*);
const parser::TypeInfo& DescribeType(const UDPRouter*);
const parser::TypeInfo& DescribeType(const UDPServer*);
const parser::TypeInfo& DescribeType(const UDPServersLoadBalancer*);
const parser::TypeInfo& DescribeType(const UDPWRRService*);
const parser::TypeInfo& DescribeType(const UDPWeightedRoundRobin*);
const parser::TypeInfo& DescribeType(const UDPService*);
const parser::TypeInfo& DescribeType(const UDPConfiguration*);

}  // namespace engine::config::dynamic

// Shared settings records of the static configuration: engine log, host resolver
// (the access log is in access_log.h, the metrics exporters in metrics.h) and the client TLS of providers. Each offers
// SetDefaults.
//
//   types::HostResolverConfig r;
//   r.SetDefaults();   // resolv.conf "/etc/resolv.conf", depth 5
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/access_log.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/metrics.h"
#include "engine/pkg/types/nullable.h"

namespace engine::types {

struct HostResolverConfig {
  bool CnameFlattening = false;
  std::string ResolvConfig{};
  std::int64_t ResolvDepth = 0;

  void SetDefaults();
  bool operator==(const HostResolverConfig&) const = default;
};

struct DrovaneLog {
  std::string Level{};
  std::string FilePath{};
  std::string Format{};

  void SetDefaults();
  bool operator==(const DrovaneLog&) const = default;
};

// TLS settings of a provider's outgoing connections; CreateTLSConfig is in client_tls.h.
struct ClientTLS {
  std::string CA{};
  bool CAOptional = false;
  std::string Cert{};
  std::string Key{};
  bool InsecureSkipVerify = false;

  bool operator==(const ClientTLS&) const = default;
};

const config::parser::TypeInfo& DescribeType(const HostResolverConfig*);
const config::parser::TypeInfo& DescribeType(const DrovaneLog*);
const config::parser::TypeInfo& DescribeType(const ClientTLS*);

}  // namespace engine::types

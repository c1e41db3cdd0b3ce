// Shared settings records of the static configuration: engine log, access log (the metrics
// exporters are in metrics.h), host resolver and the client TLS of providers. Each offers SetDefaults.
//
//   types::AccessLog log;
//   log.SetDefaults();                 // format "common", fields keep / headers drop
//   log.Fields->Keep("ClientHost");    // true
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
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

struct AccessLogFilters {
  List<std::string> StatusCodes{};
  bool RetryAttempts = false;
  Duration MinDuration{};

  bool operator==(const AccessLogFilters&) const = default;
};

struct FieldHeaders {
  std::string DefaultMode{};
  Map<std::string> Names{};

  bool operator==(const FieldHeaders&) const = default;
};

struct AccessLogFields {
  std::string DefaultMode{};
  Map<std::string> Names{};
  std::optional<FieldHeaders> Headers{};

  void SetDefaults();
  // Whether the access-log field is kept.
  bool Keep(std::string_view field) const;
  // "keep", "drop" or "redact" for the header.
  std::string KeepHeader(std::string_view header) const;
  bool operator==(const AccessLogFields&) const = default;
};

// Keep of a record that may be absent (absent keeps everything).
bool Keep(const AccessLogFields* fields, std::string_view field);
std::string KeepHeader(const AccessLogFields* fields, std::string_view header);

struct AccessLog {
  std::string FilePath{};
  std::string Format{};
  std::optional<AccessLogFilters> Filters{};
  std::optional<AccessLogFields> Fields{};
  std::int64_t BufferingSize = 0;

  void SetDefaults();
  bool operator==(const AccessLog&) const = default;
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
const config::parser::TypeInfo& DescribeType(const AccessLogFilters*);
const config::parser::TypeInfo& DescribeType(const FieldHeaders*);
const config::parser::TypeInfo& DescribeType(const AccessLogFields*);
const config::parser::TypeInfo& DescribeType(const AccessLog*);
const config::parser::TypeInfo& DescribeType(const ClientTLS*);

}  // namespace engine::types

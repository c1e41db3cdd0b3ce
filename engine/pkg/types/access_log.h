// The static access-log settings and the status-code ranges its filters use.
//
//   types::AccessLog cfg;
//   cfg.SetDefaults();                   // common format, every field kept, every header dropped
//   cfg.Fields->KeepHeader("User-Agent") // "drop"
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/http_code_ranges.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/result.h"

namespace engine::types {

struct AccessLogFilters {
  List<std::string> StatusCodes{};  // "200", "300-302"
  bool RetryAttempts = false;
  Duration MinDuration{};
  friend bool operator==(const AccessLogFilters&, const AccessLogFilters&) = default;
};

struct FieldHeaders {
  std::string DefaultMode;
  Map<std::string> Names{};
  friend bool operator==(const FieldHeaders&, const FieldHeaders&) = default;
};

struct AccessLogFields {
  std::string DefaultMode;
  Map<std::string> Names{};
  std::optional<FieldHeaders> Headers;

  void SetDefaults();
  // Whether the named field goes into an entry.
  bool Keep(std::string_view field) const;
  // "keep", "drop" or "redact" for a header name in canonical form.
  std::string KeepHeader(std::string_view header) const;
  friend bool operator==(const AccessLogFields&, const AccessLogFields&) = default;
};

// Keep of a record that may be absent (absent keeps everything).
bool Keep(const AccessLogFields* fields, std::string_view field);
std::string KeepHeader(const AccessLogFields* fields, std::string_view header);

struct AccessLog {
  std::string FilePath;
  std::string Format;
  std::optional<AccessLogFilters> Filters;
  std::optional<AccessLogFields> Fields;
  int64_t BufferingSize = 0;

  void SetDefaults();
  friend bool operator==(const AccessLog&, const AccessLog&) = default;
};

inline constexpr std::string_view kAccessLogKeep = "keep";
inline constexpr std::string_view kAccessLogDrop = "drop";
inline constexpr std::string_view kAccessLogRedact = "redact";

const config::parser::TypeInfo& DescribeType(const AccessLogFilters*);
const config::parser::TypeInfo& DescribeType(const FieldHeaders*);
const config::parser::TypeInfo& DescribeType(const AccessLogFields*);
const config::parser::TypeInfo& DescribeType(const AccessLog*);

}  // namespace engine::types

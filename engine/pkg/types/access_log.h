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

#include "platform/core/result.h"

namespace engine::types {

struct AccessLogFilters {
  std::vector<std::string> StatusCodes;  // "200", "300-302"
  bool RetryAttempts = false;
  std::chrono::nanoseconds MinDuration{0};
  friend bool operator==(const AccessLogFilters&, const AccessLogFilters&) = default;
};

struct FieldHeaders {
  std::string DefaultMode;
  std::map<std::string, std::string> Names;
  friend bool operator==(const FieldHeaders&, const FieldHeaders&) = default;
};

struct AccessLogFields {
  std::string DefaultMode;
  std::map<std::string, std::string> Names;
  std::optional<FieldHeaders> Headers;

  void SetDefaults();
  // Whether the named field goes into an entry.
  bool Keep(const std::string& field) const;
  // "keep", "drop" or "redact" for a header name in canonical form.
  std::string KeepHeader(const std::string& header) const;
  friend bool operator==(const AccessLogFields&, const AccessLogFields&) = default;
};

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

// Inclusive [low, high] ranges of status codes.
struct HTTPCodeRanges {
  std::vector<std::pair<int, int>> ranges;
  bool Contains(int code) const;
  friend bool operator==(const HTTPCodeRanges&, const HTTPCodeRanges&) = default;
};

// Each text is a code or two codes joined by a hyphen; a piece that is not a decimal integer
// fails the whole call with the parser's error.
platform::core::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& strBlocks);

}  // namespace engine::types

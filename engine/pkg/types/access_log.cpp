/*
 * Decides which fields and headers go into an access-log entry, and supplies the defaults and
 * config descriptions of those settings. Both decisions look for an override by name first and
 * fall back to a default mode. Modes are plain strings that are not validated here, so each lookup
 * also settles what an unknown one means. The free functions add the case of absent settings, in
 * which everything is kept.
 */
#include "engine/pkg/types/access_log.h"

#include <charconv>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::types {

void AccessLogFields::SetDefaults() {
  DefaultMode = std::string(kAccessLogKeep);
  // Headers start out dropped, unlike fields, so a header shows up only once the configuration
  // asks for it.
  Headers = FieldHeaders{.DefaultMode = std::string(kAccessLogDrop), .Names = {}};
}

bool AccessLogFields::Keep(std::string_view field) const {
  // Any default other than "drop" keeps the field, including an empty string and "redact".
  bool def = DefaultMode != kAccessLogDrop;
  auto it = Names.find(field);
  if (it == Names.end()) return def;
  if (it->second == kAccessLogDrop) return false;
  if (it->second == kAccessLogKeep) return true;
  // An override that is neither keep nor drop counts as not given. With default "drop" and an
  // override of "redact", the field is dropped.
  return def;
}

namespace {
// Redact is a valid mode for headers only; the field lookup above does not know it.
bool IsMode(std::string_view m) { return m == kAccessLogKeep || m == kAccessLogDrop || m == kAccessLogRedact; }
}  // namespace

std::string AccessLogFields::KeepHeader(std::string_view header) const {
  // Without a Headers record every header is kept. After SetDefaults the record exists with mode
  // "drop", so the same call then returns "drop".
  if (!Headers) return std::string(kAccessLogKeep);
  // An empty or misspelt default mode falls back to keep, not to drop.
  std::string def = IsMode(Headers->DefaultMode) ? Headers->DefaultMode : std::string(kAccessLogKeep);
  auto it = Headers->Names.find(header);
  // An invalid override is passed over in favour of the default: with default "redact" and an
  // override of "hide", the result is "redact".
  if (it != Headers->Names.end() && IsMode(it->second)) return it->second;
  return def;
}

// The null test comes first, so callers can pass a pointer to optional settings without checking
// it themselves.
bool Keep(const AccessLogFields* fields, std::string_view field) { return fields == nullptr || fields->Keep(field); }

std::string KeepHeader(const AccessLogFields* fields, std::string_view header) {
  return fields == nullptr ? std::string(kAccessLogKeep) : fields->KeepHeader(header);
}

void AccessLog::SetDefaults() {
  Format = "common";
  FilePath.clear();
  Filters = AccessLogFilters{};
  // The optional must hold a value before the next line calls through it; dereferencing an empty
  // one is undefined.
  Fields = AccessLogFields{};
  Fields->SetDefaults();
}

// Throughout these descriptions the key is the member name with a lower-case first letter, as
// StatusCodes and statusCodes.
OMBRIX_DESCRIBE(AccessLogFilters, "types.AccessLogFilters",
                .Field<&AccessLogFilters::StatusCodes>(
                    "StatusCodes",
                    {.key = "statusCodes", .description = "Keep access logs with status codes in the specified range."})
                    .Field<&AccessLogFilters::RetryAttempts>(
                        "RetryAttempts",
                        {.key = "retryAttempts", .description = "Keep access logs when at least one retry happened."})
                    .Field<&AccessLogFilters::MinDuration>(
                        "MinDuration",
                        {.key = "minDuration",
                         .description = "Keep access logs when request took longer than the specified duration."}))

OMBRIX_DESCRIBE(FieldHeaders, "types.FieldHeaders",
                .Field<&FieldHeaders::DefaultMode>("DefaultMode",
                                                   {.key = "defaultMode",
                                                    .description = "Default mode for fields: keep | drop | redact"})
                    .Field<&FieldHeaders::Names>("Names", {.key = "names", .description = "Override mode for headers"}))

OMBRIX_DESCRIBE(
    AccessLogFields, "types.AccessLogFields",
    .Field<&AccessLogFields::DefaultMode>("DefaultMode",
                                          {.key = "defaultMode", .description = "Default mode for fields: keep | drop"})
        .Field<&AccessLogFields::Names>("Names", {.key = "names", .description = "Override mode for fields"})
        .Field<&AccessLogFields::Headers>("Headers",
                                          {.key = "headers", .description = "Headers to keep, drop or redact"}))

OMBRIX_DESCRIBE(
    AccessLog, "types.AccessLog",
    .Field<&AccessLog::FilePath>("FilePath",
                                 {.key = "filePath",
                                  .description = "Access log file path. Stdout is used when omitted or empty."})
        .Field<&AccessLog::Format>("Format", {.key = "format", .description = "Access log format: json | common"})
        .Field<&AccessLog::Filters>("Filters",
                                    {.key = "filters",
                                     .description = "Access log filters, used to keep only specific access logs."})
        .Field<&AccessLog::Fields>("Fields", {.key = "fields", .description = "AccessLogFields."})
        .Field<&AccessLog::BufferingSize>("BufferingSize",
                                          {.key = "bufferingSize",
                                           .description = "Number of access log lines to process in a buffered way."}))

}  // namespace engine::types

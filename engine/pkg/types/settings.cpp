#include "engine/pkg/types/settings.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::types {

using namespace std::chrono_literals;

void HostResolverConfig::SetDefaults() {
  CnameFlattening = false;
  ResolvConfig = "/etc/resolv.conf";
  ResolvDepth = 5;
}

void DrovaneLog::SetDefaults() {
  Level = "ERROR";
  Format = "common";
}

void AccessLogFields::SetDefaults() {
  DefaultMode = "keep";
  Headers = FieldHeaders{.DefaultMode = "drop", .Names = {}};
}

bool AccessLogFields::Keep(std::string_view field) const {
  bool def = DefaultMode != "drop";
  auto it = Names.find(field);
  if (it == Names.end()) return def;
  if (it->second == "keep") return true;
  if (it->second == "drop") return false;
  return def;
}

namespace {
bool IsMode(std::string_view m) { return m == "keep" || m == "drop" || m == "redact"; }
}  // namespace

std::string AccessLogFields::KeepHeader(std::string_view header) const {
  std::string def = "keep";
  if (!Headers) return def;
  if (IsMode(Headers->DefaultMode)) def = Headers->DefaultMode;
  auto it = Headers->Names.find(header);
  if (it != Headers->Names.end() && IsMode(it->second)) return it->second;
  return def;
}

bool Keep(const AccessLogFields* fields, std::string_view field) {
  return fields == nullptr || fields->Keep(field);
}

std::string KeepHeader(const AccessLogFields* fields, std::string_view header) {
  return fields == nullptr ? "keep" : fields->KeepHeader(header);
}

void AccessLog::SetDefaults() {
  Format = "common";
  FilePath = "";
  Filters = AccessLogFilters{};
  Fields = AccessLogFields{};
  Fields->SetDefaults();
  BufferingSize = 0;
}

OMBRIX_DESCRIBE(HostResolverConfig, "types.HostResolverConfig",
    .Field<&HostResolverConfig::CnameFlattening>("CnameFlattening", {.key = "cnameFlattening", .description = "A flag to enable/disable CNAME flattening"})
    .Field<&HostResolverConfig::ResolvConfig>("ResolvConfig", {.key = "resolvConfig", .description = "resolv.conf used for DNS resolving"})
    .Field<&HostResolverConfig::ResolvDepth>("ResolvDepth", {.key = "resolvDepth", .description = "The maximal depth of DNS recursive resolving"}))

OMBRIX_DESCRIBE(DrovaneLog, "types.DrovaneLog",
    .Field<&DrovaneLog::Level>("Level", {.key = "level", .description = "Log level set to drovane logs."})
    .Field<&DrovaneLog::FilePath>("FilePath", {.key = "filePath", .description = "Drovane log file path. Stdout is used when omitted or empty."})
    .Field<&DrovaneLog::Format>("Format", {.key = "format", .description = "Drovane log format: json | common"}))

OMBRIX_DESCRIBE(AccessLogFilters, "types.AccessLogFilters",
    .Field<&AccessLogFilters::StatusCodes>("StatusCodes", {.key = "statusCodes", .description = "Keep access logs with status codes in the specified range."})
    .Field<&AccessLogFilters::RetryAttempts>("RetryAttempts", {.key = "retryAttempts", .description = "Keep access logs when at least one retry happened."})
    .Field<&AccessLogFilters::MinDuration>("MinDuration", {.key = "minDuration", .description = "Keep access logs when request took longer than the specified duration."}))

OMBRIX_DESCRIBE(FieldHeaders, "types.FieldHeaders",
    .Field<&FieldHeaders::DefaultMode>("DefaultMode", {.key = "defaultMode", .description = "Default mode for fields: keep | drop | redact"})
    .Field<&FieldHeaders::Names>("Names", {.key = "names", .description = "Override mode for headers"}))

OMBRIX_DESCRIBE(AccessLogFields, "types.AccessLogFields",
    .Field<&AccessLogFields::DefaultMode>("DefaultMode", {.key = "defaultMode", .description = "Default mode for fields: keep | drop"})
    .Field<&AccessLogFields::Names>("Names", {.key = "names", .description = "Override mode for fields"})
    .Field<&AccessLogFields::Headers>("Headers", {.key = "headers", .description = "Headers to keep, drop or redact"}))

OMBRIX_DESCRIBE(AccessLog, "types.AccessLog",
    .Field<&AccessLog::FilePath>("FilePath", {.key = "filePath", .description = "Access log file path. Stdout is used when omitted or empty."})
    .Field<&AccessLog::Format>("Format", {.key = "format", .description = "Access log format: json | common"})
    .Field<&AccessLog::Filters>("Filters", {.key = "filters", .description = "Access log filters, used to keep only specific access logs."})
    .Field<&AccessLog::Fields>("Fields", {.key = "fields", .description = "AccessLogFields."})
    .Field<&AccessLog::BufferingSize>("BufferingSize", {.key = "bufferingSize", .description = "Number of access log lines to process in a buffered way."}))

OMBRIX_DESCRIBE(ClientTLS, "types.ClientTLS",
    .Field<&ClientTLS::CA>("CA", {.key = "ca", .description = "TLS CA"})
    .Field<&ClientTLS::CAOptional>("CAOptional", {.key = "caOptional", .description = "TLS CA.Optional"})
    .Field<&ClientTLS::Cert>("Cert", {.key = "cert", .description = "TLS cert"})
    .Field<&ClientTLS::Key>("Key", {.key = "key", .description = "TLS key"})
    .Field<&ClientTLS::InsecureSkipVerify>("InsecureSkipVerify", {.key = "insecureSkipVerify", .description = "TLS insecure skip verify"}))

}  // namespace engine::types

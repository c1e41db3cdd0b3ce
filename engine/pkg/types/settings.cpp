/*
 * Gives the host resolver and engine log records their default values, and describes those two and
 * the client TLS record field by field for the configuration parser. Each description ties a
 * member pointer to a name, a configuration key and a help text, so a renamed member must be
 * changed here as well. SetDefaults overwrites what it sets, so it has to run before configured
 * values are stored.
 */
#include "engine/pkg/types/settings.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::types {

using namespace std::chrono_literals;

// Assigns all three fields, so nothing set earlier survives. A fresh record has an empty path and
// depth 0 until this runs.
void HostResolverConfig::SetDefaults() {
  CnameFlattening = false;
  ResolvConfig = "/etc/resolv.conf";
  ResolvDepth = 5;
}

// FilePath is left alone: it is empty in a fresh record, which its description below defines as
// stdout.
void DrovaneLog::SetDefaults() {
  Level = "ERROR";
  Format = "common";
}

OMBRIX_DESCRIBE(
    HostResolverConfig, "types.HostResolverConfig",
    .Field<&HostResolverConfig::CnameFlattening>("CnameFlattening",
                                                 {.key = "cnameFlattening",
                                                  .description = "A flag to enable/disable CNAME flattening"})
        .Field<&HostResolverConfig::ResolvConfig>("ResolvConfig", {.key = "resolvConfig",
                                                                   .description = "resolv.conf used for DNS resolving"})
        .Field<&HostResolverConfig::ResolvDepth>("ResolvDepth",
                                                 {.key = "resolvDepth",
                                                  .description = "The maximal depth of DNS recursive resolving"}))

OMBRIX_DESCRIBE(
    DrovaneLog, "types.DrovaneLog",
    .Field<&DrovaneLog::Level>("Level", {.key = "level", .description = "Log level set to drovane logs."})
        .Field<&DrovaneLog::FilePath>("FilePath",
                                      {.key = "filePath",
                                       .description = "Drovane log file path. Stdout is used when omitted or empty."})
        .Field<&DrovaneLog::Format>("Format", {.key = "format", .description = "Drovane log format: json | common"}))

OMBRIX_DESCRIBE(ClientTLS, "types.ClientTLS",
                .Field<&ClientTLS::CA>("CA", {.key = "ca", .description = "TLS CA"})
                    .Field<&ClientTLS::CAOptional>("CAOptional",
                                                   {.key = "caOptional", .description = "TLS CA.Optional"})
                    .Field<&ClientTLS::Cert>("Cert", {.key = "cert", .description = "TLS cert"})
                    .Field<&ClientTLS::Key>("Key", {.key = "key", .description = "TLS key"})
                    .Field<&ClientTLS::InsecureSkipVerify>("InsecureSkipVerify",
                                                           {.key = "insecureSkipVerify",
                                                            .description = "TLS insecure skip verify"}))

}  // namespace engine::types

// The outgoing TLS set-up of a ClientTLS record: trusted roots from CA (a file or PEM text)
// and no others (not the system's, even without a CA), the client key pair from Cert and Key
// (files or PEM texts), and InsecureSkipVerify.
//
//   auto cfg = types::CreateTLSConfig(ctx, &provider.TLS);   // none for an absent record
//   if (!cfg) return cfg.error();
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/types/settings.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace engine::types {

// None (and a warning "clientTLS is nil" through the context's logger) for an absent record.
platform::core::Result<std::optional<platform::http::ClientTLSConfig>> CreateTLSConfig(
    const platform::core::Context& ctx, const ClientTLS* tls);

// The steps shared by every client TLS record. `cert_file_only_message` is the error when Cert
// names a file and Key does not (the records word it differently).
struct ClientTLSFields {
  std::string ca;
  std::string cert;
  std::string key;
  bool insecure_skip_verify = false;
};
platform::core::Result<platform::http::ClientTLSConfig> BuildClientTLSConfig(const ClientTLSFields& fields,
                                                                             std::string_view cert_file_only_message);

}  // namespace engine::types

// The TLS client set-up of the forward-authentication middleware's ClientTLS record: the
// client configuration plus the client-authentication mode that CA and CAOptional give.
//
//   auto setup = dynamic::CreateTLSConfig(forward_auth.TLS ? &*forward_auth.TLS : nullptr);
#pragma once

#include <optional>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace engine::config::dynamic {

struct ClientTLSSetup {
  platform::http::ClientTLSConfig config;
  // NoClientCert without CA; VerifyClientCertIfGiven with CA and CAOptional; else
  // RequireAndVerifyClientCert.
  platform::http::ClientAuthType client_auth = platform::http::ClientAuthType::kNoClientCert;
};

// None, silently, for an absent record.
platform::core::Result<std::optional<ClientTLSSetup>> CreateTLSConfig(const ClientTLS* tls);

}  // namespace engine::config::dynamic

/*
 * Turns the ClientTLS record into a client configuration through types::BuildClientTLSConfig,
 * passing its failure on, and then picks the client-authentication mode from the record's CA
 * fields.
 */
#include "engine/pkg/config/dynamic/client_tls.h"

#include "engine/pkg/types/client_tls.h"

namespace engine::config::dynamic {

platform::core::Result<std::optional<ClientTLSSetup>> CreateTLSConfig(const ClientTLS* tls) {
  if (tls == nullptr) return std::optional<ClientTLSSetup>();
  auto cfg = types::BuildClientTLSConfig(
      {.ca = tls->CA, .cert = tls->Cert, .key = tls->Key, .insecure_skip_verify = tls->InsecureSkipVerify},
      "tls cert is a file, but tls key is not");
  if (!cfg) return platform::core::Failure(cfg.error());
  ClientTLSSetup setup{.config = std::move(*cfg), .client_auth = platform::http::ClientAuthType::kNoClientCert};
  // CA alone decides whether certificates are asked for: CAOptional has no effect without it, and
  // Cert and Key play no part.
  if (!tls->CA.empty()) {
    setup.client_auth = tls->CAOptional ? platform::http::ClientAuthType::kVerifyClientCertIfGiven
                                        : platform::http::ClientAuthType::kRequireAndVerifyClientCert;
  }
  return std::optional<ClientTLSSetup>(std::move(setup));
}

}  // namespace engine::config::dynamic

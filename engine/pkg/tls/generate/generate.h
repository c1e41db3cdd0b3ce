// The self-signed default certificate served by a TLS store that has none configured: an RSA
// key and a certificate for a random name under ".drovane.default".
//
//   auto cert = generate::DefaultCertificate();   // Result<platform::http::KeyPairPtr>
//   auto pems = generate::KeyPair("x.drovane.default", std::nullopt);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/tls_config.h"

struct evp_pkey_st;

namespace engine::tls::generate {

inline constexpr std::string_view kDefaultCommonName = "DROVANE DEFAULT CERT";

using Expiration = std::optional<std::chrono::system_clock::time_point>;

struct PemPair {
  std::string cert;
  std::string key;
};

// A new self-signed certificate for a random "<32 hex>.<32 hex>.drovane.default" name.
platform::core::Result<platform::http::KeyPairPtr> DefaultCertificate();

// A new 2048-bit RSA key (PKCS #1 PEM) and a certificate for `domain` signed with it. Without an
// expiration the certificate is valid for 365 days.
platform::core::Result<PemPair> KeyPair(std::string_view domain, Expiration expiration);

// A self-signed certificate (PEM) for `domain` with `key`.
platform::core::Result<std::string> PemCert(evp_pkey_st* key, std::string_view domain, Expiration expiration);

}  // namespace engine::tls::generate

// JSON Web Signatures for ACME requests (RFC 7515 flattened JSON, RFC 8555 section 6.2):
// RS256 for RSA keys, ES256 and ES384 for ECDSA keys on P-256 and P-384; the JSON Web Key of the
// public key and its RFC 7638 thumbprint.
//
//   Signer signer(account_key);
//   std::string body = signer.Sign(url, nonce, kid, payload_json);   // kid empty: embeds the JWK
//   std::string auth = KeyAuthorization(token, signer);
#pragma once

#include <string>
#include <string_view>

#include "platform/acmeclient/crypto.h"
#include "platform/core/result.h"

namespace platform::acmeclient {

class Signer {
 public:
  explicit Signer(PrivateKey key) : key_(std::move(key)) {}

  // "RS256", "ES256" or "ES384".
  std::string Algorithm() const;
  // The public JWK as compact JSON with the members in lexicographic order (the thumbprint
  // input): {"e":..,"kty":"RSA","n":..} or {"crv":..,"kty":"EC","x":..,"y":..}.
  std::string JWK() const;
  // base64url(SHA-256(JWK())).
  std::string Thumbprint() const;
  // The flattened JWS of `payload` (empty: a POST-as-GET) for `url`; with `kid` when given,
  // otherwise with the embedded JWK.
  core::Result<std::string> Sign(std::string_view url, std::string_view nonce, std::string_view kid,
                                 std::string_view payload) const;
  // A signature over `input` in the JWS form (r||s for ECDSA).
  core::Result<std::string> RawSign(std::string_view input) const;

  const PrivateKey& Key() const noexcept { return key_; }

 private:
  PrivateKey key_;
};

// token "." thumbprint (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, const Signer& account);

}  // namespace platform::acmeclient

// Keys and certificates for the ACME protocol: key generation by key type, PEM and PKCS#1
// forms, certificate signing requests, the RFC 8737 challenge certificate, and the unpadded
// base64url encoding that JWS uses.
//
//   auto key = PrivateKey::Generate(KeyType::kEC256);
//   auto csr = MakeCSR(*key, {"a.example.com", "b.example.com"}, /*must_staple=*/false);
//   std::string body = Base64URL(*csr);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

struct evp_pkey_st;
struct x509_st;

namespace platform::acmeclient {

// The kinds of private key made for certificates; their texts ("P256", "P384", "2048",
// "4096", "8192") are stored with accounts.
enum class KeyType {
  kEC256,    // ECDSA on P-256
  kEC384,    // ECDSA on P-384
  kRSA2048,  // RSA, 2048 bits
  kRSA4096,  // RSA, 4096 bits
  kRSA8192,  // RSA, 8192 bits
};
std::string_view KeyTypeText(KeyType type);
// None for a text that names no key type (the comparison is exact).
std::optional<KeyType> ParseKeyType(std::string_view text);

// An RSA or ECDSA private key; copies share the key.
class PrivateKey {
 public:
  static core::Result<PrivateKey> Generate(KeyType type);
  // Any PEM private key (PKCS#8, PKCS#1 "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY").
  static core::Result<PrivateKey> FromPEM(std::string_view pem);
  // A PKCS#1 DER RSA key.
  static core::Result<PrivateKey> FromPKCS1DER(std::string_view der);

  bool IsRSA() const;
  // The curve's size in bits for ECDSA keys (256, 384), 0 for RSA.
  int CurveBits() const;
  // PKCS#8 PEM for ECDSA keys, PKCS#1 ("RSA PRIVATE KEY") PEM for RSA keys.
  std::string PEM() const;
  // The PKCS#1 DER of an RSA key; fails for other keys.
  core::Result<std::string> PKCS1DER() const;
  evp_pkey_st* Native() const noexcept { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// Unpadded URL-safe base64 (RFC 4648 section 5) and its inverse.
std::string Base64URL(std::string_view bytes);
core::Result<std::string> DecodeBase64URL(std::string_view text);
std::string SHA256(std::string_view bytes);

// The DER of a certificate signing request for `domains` (the first is the common name, all are
// subject alternative names), signed with `key`; with the OCSP must-staple extension on demand.
core::Result<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& domains, bool must_staple);

// One parsed certificate of a PEM bundle.
struct ParsedCertificate {
  std::string der;
  bool is_ca = false;
  std::chrono::system_clock::time_point not_after{};
  std::vector<std::string> dns_names;  // subject alternative names
  std::string common_name;
};
// Every "CERTIFICATE" block of `pem`, in order; fails when there is none or one does not parse.
core::Result<std::vector<ParsedCertificate>> ParsePEMBundle(std::string_view pem);
// PEM text of one DER certificate.
std::string CertificatePEM(std::string_view der);

// The TLS-ALPN-01 challenge certificate (RFC 8737): self-signed for `domain`, carrying the
// critical acmeIdentifier extension with the SHA-256 of the key authorisation. PEM texts.
struct PEMPair {
  std::string certificate;
  std::string key;
};
core::Result<PEMPair> TLSALPN01ChallengeCert(std::string_view domain, std::string_view key_authorization);

// The object identifier of the acmeIdentifier extension.
inline constexpr std::string_view kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";
// The ALPN protocol of TLS-ALPN-01 validation handshakes.
inline constexpr std::string_view kACMETLS1Protocol = "acme-tls/1";

}  // namespace platform::acmeclient

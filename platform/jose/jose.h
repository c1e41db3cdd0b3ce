// JSON Web Keys (RFC 7517) and compact JSON Web Signatures (RFC 7515) as JWTs use them:
// key sets with RSA, EC and symmetric keys, PEM public keys, parsing a compact token into
// its header and claims (numbers kept as text) and checking its signature with OpenSSL.
//
//   auto set = jose::ParseJWKSet(body);
//   auto tok = jose::ParseCompact(raw);                 // header, claims, signing input
//   auto ok = jose::Verify(tok->alg, set->Find("k1")->key, tok->signingInput, tok->signature);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.h"
#include "platform/core/result.h"
#include "platform/jose/rawjson.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::jose {

// Base64 with the URL-safe alphabet and no padding (RFC 7515 section 2).
using core::Base64URLEncode;
// Refuses padding and characters outside the alphabet.
core::Result<std::string> Base64URLDecode(std::string_view text);

// A key that signs or verifies: an asymmetric key (public, or private for signing) or the
// bytes of a symmetric one. Immutable and shared by copies.
class Key {
 public:
  enum class Type {
    kNone,       // no key
    kRSA,        // RSA (RS*, PS*)
    kEC,         // ECDSA on P-256, P-384 or P-521 (ES256, ES384, ES512)
    kSymmetric,  // HMAC secret (HS*)
  };
  Key() = default;
  static Key Symmetric(std::string secret);
  // Takes ownership of `pkey` (an RSA or EC key).
  static core::Result<Key> FromEVP(EVP_PKEY* pkey);

  Type GetType() const noexcept { return type_; }
  EVP_PKEY* EVP() const noexcept { return pkey_.get(); }
  const std::string& Secret() const noexcept { return secret_; }
  // The size in bits of an EC key's field (256, 384, 521); 0 otherwise.
  int CurveBits() const noexcept { return curveBits_; }

 private:
  Type type_ = Type::kNone;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string secret_;
  int curveBits_ = 0;
};

struct JWK {
  std::string kid;
  std::string kty;
  std::string alg;
  std::string use;
  Key key;
};

struct JWKSet {
  std::vector<JWK> keys;
  // The first key whose "kid" equals `kid` exactly, or null.
  const JWK* Find(std::string_view kid) const;
};

// A JSON object whose "keys" lists JWKs. A key of a type this library cannot use ("OKP", or an
// unknown curve) is left out; a malformed key of a known type fails the whole set.
core::Result<JWKSet> ParseJWKSet(std::string_view json);
core::Result<JWKSet> JWKSetFromValue(const rawjson::Value& v);
// One JWK object (RSA "n"/"e", EC "crv"/"x"/"y", oct "k").
core::Result<JWK> ParseJWK(const rawjson::Value& v);

// The first PEM block of `pem`: its type and DER bytes; fails when there is none.
struct PEMBlock {
  std::string type;
  std::string bytes;
};
core::Result<PEMBlock> DecodePEM(std::string_view pem);
// A DER SubjectPublicKeyInfo (RFC 5280).
core::Result<Key> ParsePKIXPublicKey(std::string_view der);
// A PEM private key (PKCS#8, PKCS#1 or SEC 1), for signing.
core::Result<Key> ParsePrivateKeyPEM(std::string_view pem);

// A compact JWS split and decoded; nothing is verified yet.
struct Token {
  rawjson::Value header;  // always an object
  rawjson::Value claims;  // always an object
  std::string alg;        // the header's "alg" when it is a string
  std::string signingInput;
  std::string signature;  // decoded
};
core::Result<Token> ParseCompact(std::string_view token);

// True for HS256..HS512, RS256..RS512, ES256..ES512 and PS256..PS512.
bool KnownAlgorithm(std::string_view alg) noexcept;
// Checks `signature` over `input` with `key` under `alg`; a key of the wrong type for the
// algorithm fails ("key is of invalid type"), a wrong signature fails with "signature is invalid".
core::Status Verify(std::string_view alg, const Key& key, std::string_view input, std::string_view signature);
// The signature of `input` under `alg` with a private (or symmetric) key.
core::Result<std::string> Sign(std::string_view alg, const Key& key, std::string_view input);
// A compact JWS of the header and claims objects, signed with `key`.
core::Result<std::string> SignCompact(std::string_view alg, const Key& key, const rawjson::Value& header,
                                      const rawjson::Value& claims);

}  // namespace platform::jose

// Test keys: fresh RSA and EC key pairs, their public JWKs and PEM forms, and signed tokens.
//
//   auto rsa = jose::testing::NewRSA();
//   std::string jwk = jose::testing::PublicJWK(rsa, "k1");     // {"kty":"RSA","kid":"k1",...}
//   std::string tok = jose::testing::SignToken("RS256", rsa, "k1", R"({"sub":"a"})");
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

#include "platform/jose/jose.h"

namespace platform::jose::testing {

inline Key NewRSA(int bits = 2048) {
  auto k = Key::FromEVP(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
  if (!k) throw std::runtime_error(k.error().What());
  return *k;
}

// `curve`: "P-256", "P-384" or "P-521".
inline Key NewEC(const std::string& curve = "P-256") {
  const char* group = curve == "P-384" ? "secp384r1" : curve == "P-521" ? "secp521r1" : "prime256v1";
  auto k = Key::FromEVP(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  if (!k) throw std::runtime_error(k.error().What());
  return *k;
}

inline std::string bnParam(const Key& k, const char* name, std::size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k.EVP(), name, &bn);
  std::string out(pad ? pad : std::size_t(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
  BN_free(bn);
  return Base64URLEncode(out);
}

// The public JWK (JSON object text) of an RSA or EC key.
inline std::string PublicJWK(const Key& k, const std::string& kid) {
  if (k.GetType() == Key::Type::kRSA) {
    return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + bnParam(k, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
           bnParam(k, OSSL_PKEY_PARAM_RSA_E) + R"("})";
  }
  std::size_t size = (std::size_t(k.CurveBits()) + 7) / 8;
  std::string crv = k.CurveBits() == 384 ? "P-384" : k.CurveBits() == 521 ? "P-521" : "P-256";
  return R"({"kty":"EC","kid":")" + kid + R"(","crv":")" + crv + R"(","x":")" +
         bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size) + R"(","y":")" + bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size) +
         R"("})";
}

inline std::string PublicPEM(const Key& k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k.EVP());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, std::size_t(len));
  BIO_free(bio);
  return out;
}

// A compact token of the claims object text, with "kid" in its header when `kid` is not empty.
inline std::string SignToken(const std::string& alg, const Key& key, const std::string& kid,
                             const std::string& claims_json) {
  rawjson::Value header;
  header.kind = rawjson::Kind::kObject;
  header.object["alg"] = rawjson::Value::String(alg);
  header.object["typ"] = rawjson::Value::String("JWT");
  if (!kid.empty()) header.object["kid"] = rawjson::Value::String(kid);
  auto claims = rawjson::Parse(claims_json);
  if (!claims) throw std::runtime_error(claims.error().What());
  auto tok = SignCompact(alg, key, header, *claims);
  if (!tok) throw std::runtime_error(tok.error().What());
  return *tok;
}

}  // namespace platform::jose::testing

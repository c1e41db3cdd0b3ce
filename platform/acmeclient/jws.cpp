/*
 * Builds signed ACME request bodies and derives the public JWK and thumbprint of the account key.
 * Sign assembles the protected header, encodes header and payload, has RawSign sign the two joined
 * by a dot, and wraps the three parts in JSON. The JWK is written by hand because Thumbprint
 * hashes its exact bytes: a changed member order or an added space would give another thumbprint
 * and so another key authorisation.
 */
#include "platform/acmeclient/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/core/json_string.h"

namespace platform::acmeclient {

using core::Failf;
using core::Result;

namespace {

// Gives a number of the key as big-endian bytes. Without pad the length is minimal, as the RSA
// members need: an exponent of 65537 becomes the three bytes 01 00 01. With pad, shorter values
// get leading zeros, since EC coordinates must keep the curve's full width. A parameter the key
// does not have gives an empty string.
std::string BigNumParam(EVP_PKEY* key, const char* name, std::size_t pad = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  std::size_t n = std::max<std::size_t>(std::size_t(BN_num_bytes(bn)), pad);
  std::string out(n, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(n));
  BN_free(bn);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s, false);
  return out;
}

}  // namespace

std::string Signer::Algorithm() const {
  if (key_.IsRSA()) return "RS256";
  return key_.CurveBits() == 384 ? "ES384" : "ES256";
}

std::string Signer::JWK() const {
  EVP_PKEY* k = key_.Native();
  if (key_.IsRSA()) {
    return "{\"e\":" + Quote(Base64URL(BigNumParam(k, OSSL_PKEY_PARAM_RSA_E))) +
           ",\"kty\":\"RSA\",\"n\":" + Quote(Base64URL(BigNumParam(k, OSSL_PKEY_PARAM_RSA_N))) + "}";
  }
  const std::size_t size = key_.CurveBits() == 384 ? 48 : 32;
  const std::string crv = size == 48 ? "P-384" : "P-256";
  return "{\"crv\":" + Quote(crv) +
         ",\"kty\":\"EC\",\"x\":" + Quote(Base64URL(BigNumParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size))) +
         ",\"y\":" + Quote(Base64URL(BigNumParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size))) + "}";
}

std::string Signer::Thumbprint() const { return Base64URL(SHA256(JWK())); }

Result<std::string> Signer::RawSign(std::string_view input) const {
  const bool rsa = key_.IsRSA();
  const std::size_t size = key_.CurveBits() == 384 ? 48 : 32;
  // The hash must stay in step with the name Algorithm() puts in the header, or verification
  // fails.
  const EVP_MD* md = rsa || size == 32 ? EVP_sha256() : EVP_sha384();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.Native()) <= 0) {
    return Failf("unable to start signing: {}", ERR_reason_error_string(ERR_get_error()));
  }
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) <= 0) return Failf("unable to size the signature");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) <= 0) {
    return Failf("unable to sign: {}", ERR_reason_error_string(ERR_get_error()));
  }
  // The sizing call gives an upper bound, while a DER ECDSA signature varies in length with r and
  // s; the signing call has set len to the real size.
  sig.resize(len);
  if (rsa) return sig;
  // ECDSA signatures come as DER; JWS wants the fixed-size r and s side by side (RFC 7518 3.4).
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, long(sig.size())),
                                                           ECDSA_SIG_free);
  if (!es) return Failf("unable to decode the ECDSA signature");
  std::string out(2 * size, '\0');
  // Each half is padded with leading zeros to the curve's width, giving 64 bytes in all for P-256
  // and 96 for P-384.
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<unsigned char*>(out.data()), int(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<unsigned char*>(out.data() + size), int(size));
  return out;
}

Result<std::string> Signer::Sign(std::string_view url, std::string_view nonce, std::string_view kid,
                                 std::string_view payload) const {
  std::string header = "{\"alg\":" + Quote(Algorithm());
  // RFC 8555 allows either jwk or kid, not both: the key itself is sent while there is no account
  // URL to name.
  if (kid.empty()) {
    header += ",\"jwk\":" + JWK();
  } else {
    header += ",\"kid\":" + Quote(kid);
  }
  if (!nonce.empty()) header += ",\"nonce\":" + Quote(nonce);
  header += ",\"url\":" + Quote(url) + "}";
  const std::string protected_b64 = Base64URL(header);
  const std::string payload_b64 = Base64URL(payload);
  // The signature covers the encoded texts, so these same strings must go into the body below.
  auto sig = RawSign(protected_b64 + "." + payload_b64);
  if (!sig) return core::Failure(sig.error());
  return "{\"protected\":" + Quote(protected_b64) + ",\"payload\":" + Quote(payload_b64) +
         ",\"signature\":" + Quote(Base64URL(*sig)) + "}";
}

std::string KeyAuthorization(std::string_view token, const Signer& account) {
  return std::string(token) + "." + account.Thumbprint();
}

}  // namespace platform::acmeclient

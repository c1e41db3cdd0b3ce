/*
 * Reads keys from JWK, PEM or DER into Key objects, and signs and verifies compact tokens with
 * them through OpenSSL. Every asymmetric key passes through Key::FromEVP, which takes ownership
 * and records the type that Verify and Sign later hold against the algorithm. ParseCompact only
 * splits and decodes a token; its claims prove nothing until Verify has accepted the signing input
 * and signature it returns. ECDSA signatures are converted on the way in and out, because tokens
 * carry them in another form than OpenSSL does.
 */
#include "platform/jose/jose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "platform/core/openssl_errors.h"

namespace platform::jose {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct bnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ctxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct mdctxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct sigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The hash of an algorithm's last three characters ("256", "384", "512").
const EVP_MD* digestOf(std::string_view alg) {
  // Five characters in total leave exactly three after the family prefix.
  if (alg.size() != 5) return nullptr;
  auto bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// The curve size an ES algorithm demands, or 0 for other names. ES512 is named after its hash,
// SHA-512, but runs on P-521, hence 521 and not 512.
int ecBitsOf(std::string_view alg) {
  if (alg == "ES256") return 256;
  if (alg == "ES384") return 384;
  if (alg == "ES512") return 521;
  return 0;
}

// An absent optional member gives an empty string, so the caller cannot tell it from one that is
// present but empty. A member that is not a string fails even when it is optional.
core::Result<std::string> memberText(const rawjson::Value& v, std::string_view key, bool required) {
  const rawjson::Value* m = v.Find(key);
  if (!m) {
    if (required) return core::Failf("missing JWK member {:?}", key);
    return std::string();
  }
  if (!m->IsString()) return core::Failf("JWK member {:?} is not a string", key);
  return m->text;
}

core::Result<std::string> memberBytes(const rawjson::Value& v, std::string_view key) {
  auto text = memberText(v, key, true);
  if (!text) return text;
  auto bytes = Base64URLDecode(*text);
  if (!bytes) return core::Failure(core::Wrapf(bytes.error(), "invalid JWK member {:?}: {}", key, bytes.error()));
  return bytes;
}

// Builds a public key from the modulus and exponent, both big-endian unsigned numbers in
// base64url. Other members, including private ones, are not read.
core::Result<Key> rsaKey(const rawjson::Value& v) {
  auto n = memberBytes(v, "n");
  if (!n) return core::Failure(n.error());
  auto e = memberBytes(v, "e");
  if (!e) return core::Failure(e.error());
  std::unique_ptr<BIGNUM, bnDeleter> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr));
  std::unique_ptr<BIGNUM, bnDeleter> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr));
  // The builder refers to the BIGNUMs without copying them, so bn_n and bn_e must stay alive until
  // OSSL_PARAM_BLD_to_param has made its own copy. After that the builder can go.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  std::unique_ptr<EVP_PKEY_CTX, ctxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  // Freed before the result is tested, so that success and failure both release it.
  OSSL_PARAM_free(params);
  if (!ok) return core::Failf("invalid RSA JWK: {}", core::OpenSSLErrors());
  return Key::FromEVP(pkey);
}

// The group name and coordinate size of a JWK curve, or empty for a curve we do not know.
std::pair<const char*, std::size_t> curveOf(std::string_view crv) {
  // The size is the field's bits rounded up to whole bytes; for P-521 that is (521 + 7) / 8 = 66.
  if (crv == "P-256") return {"prime256v1", 32};
  if (crv == "P-384") return {"secp384r1", 48};
  if (crv == "P-521") return {"secp521r1", 66};
  return {nullptr, 0};
}

// Builds a public key from the two coordinates; `group` and `size` must come from the same curveOf
// answer.
core::Result<Key> ecKey(const rawjson::Value& v, const char* group, std::size_t size) {
  auto x = memberBytes(v, "x");
  if (!x) return core::Failure(x.error());
  auto y = memberBytes(v, "y");
  if (!y) return core::Failure(y.error());
  // The coordinates are joined without any separator, so each must have its full width. One whose
  // leading zero bytes were dropped is refused, not padded.
  if (x->size() != size || y->size() != size) return core::Failf("invalid EC JWK: coordinates of the wrong size");
  // The byte 4 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for P-256.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  std::unique_ptr<EVP_PKEY_CTX, ctxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  OSSL_PARAM_free(params);
  if (!ok) return core::Failf("invalid EC JWK: {}", core::OpenSSLErrors());
  return Key::FromEVP(pkey);
}

// A JWS holds an ECDSA signature as r and s side by side at fixed width, while OpenSSL verifies a
// DER structure. With 256 bits each half has 32 bytes, so exactly 64 are accepted; with 521 bits
// it is 66 and 132.
core::Result<std::string> rawECDSAToDER(std::string_view sig, int bits) {
  std::size_t size = (std::size_t(bits) + 7) / 8;
  if (sig.size() != 2 * size) return core::Failf("signature is invalid");
  std::unique_ptr<ECDSA_SIG, sigDeleter> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), int(size), nullptr);
  BIGNUM* ss = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + size), int(size), nullptr);
  // From here on the ECDSA_SIG owns both numbers; freeing them separately would free them twice.
  ECDSA_SIG_set0(s.get(), r, ss);
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is then ours to release with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return core::Failf("signature is invalid");
  std::string out(reinterpret_cast<char*>(der), std::size_t(len));
  OPENSSL_free(der);
  return out;
}

// The reverse of rawECDSAToDER, for signatures OpenSSL has just made. DER drops leading zeros, so
// each number is padded on the left to full width: an r of 31 bytes under P-256 gets one zero byte
// in front.
core::Result<std::string> derECDSAToRaw(std::string_view der, int bits) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, sigDeleter> s(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  if (!s) return core::Failf("unable to encode ECDSA signature");
  std::size_t size = (std::size_t(bits) + 7) / 8;
  std::string out(2 * size, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), reinterpret_cast<unsigned char*>(out.data()), int(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), reinterpret_cast<unsigned char*>(out.data() + size), int(size));
  return out;
}

// Sets up a digest-sign or digest-verify context for an asymmetric algorithm.
core::Result<std::unique_ptr<EVP_MD_CTX, mdctxDeleter>> digestContext(std::string_view alg, const Key& key, bool sign) {
  const EVP_MD* md = digestOf(alg);
  std::unique_ptr<EVP_MD_CTX, mdctxDeleter> ctx(EVP_MD_CTX_new());
  // Belongs to the digest context and is released with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  int rc = sign ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.EVP())
                : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.EVP());
  if (rc <= 0) return core::Failf("unable to use the key: {}", core::OpenSSLErrors());
  // RSA keys default to PKCS#1 v1.5 padding, which is what RS* needs; only PS* has to switch to
  // PSS. Signing uses a salt as long as the hash, 32 bytes for PS256, while verifying reads the
  // salt length from the signature itself.
  if (alg.starts_with("PS")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) <= 0) {
      return core::Failf("unable to use the key: {}", core::OpenSSLErrors());
    }
  }
  return ctx;
}

// Ties the algorithm, which may come from the token's own header, to the kind of key at hand.
// Without it an HS256 token could be checked against an RSA key's empty secret_. EC keys must also
// be on the matching curve: ES256 with a P-384 key fails, as 384 is not 256.
core::Status checkKeyType(std::string_view alg, const Key& key) {
  auto family = alg.substr(0, 2);
  bool ok = (family == "HS" && key.GetType() == Key::Type::kSymmetric) ||
            ((family == "RS" || family == "PS") && key.GetType() == Key::Type::kRSA) ||
            (family == "ES" && key.GetType() == Key::Type::kEC && key.CurveBits() == ecBitsOf(alg));
  if (!ok) return core::Failf("key is of invalid type");
  return core::Ok();
}

// `alg` must already have passed KnownAlgorithm, since digestOf returns null for a name it cannot
// map. The output is as long as the hash, 32 bytes for HS256.
std::string hmac(std::string_view alg, const std::string& secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(digestOf(alg), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

core::Result<std::string> Base64URLDecode(std::string_view text) {
  // Four characters carry three bytes, and a remainder of two or three carries one or two. A
  // single leftover character has just 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return core::Failf("illegal base64 data at input byte {}", text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return core::Failf("illegal base64 data at input byte {}", i);
    }
    // Shifts in 6 bits per character and emits a byte once 8 are waiting. "TQ" gives 19 and 16, so
    // acc is 19 * 64 + 16 = 1232; 1232 >> 4 is 77, the letter M, and the 4 bits left are zero.
    // "TR" would leave a 1 there and be refused, so no two texts decode to the same bytes. Older
    // bits that drift up in acc are harmless, because only the low ones are read.
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return core::Failf("illegal base64 data at input byte {}", text.size() - 1);
  return out;
}

Key Key::Symmetric(std::string secret) {
  Key k;
  k.type_ = Type::kSymmetric;
  k.secret_ = std::move(secret);
  return k;
}

// Ownership is taken first, so the key is freed even when its type is refused; callers must not
// free it after a failure.
core::Result<Key> Key::FromEVP(EVP_PKEY* pkey) {
  std::shared_ptr<EVP_PKEY> owned(pkey, EVP_PKEY_free);
  Key k;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      k.type_ = Type::kRSA;
      break;
    case EVP_PKEY_EC: {
      k.type_ = Type::kEC;
      // 256, 384 or 521 for the supported curves. checkKeyType compares it, and the signature
      // conversions derive their widths from it.
      k.curveBits_ = EVP_PKEY_get_bits(pkey);
      break;
    }
    default:
      return core::Failf("unsupported key type");
  }
  k.pkey_ = std::move(owned);
  return k;
}

// The pointer refers into `keys` and is invalid once that vector changes or the set is gone. A key
// without a "kid" has an empty one, so an empty `kid` finds the first such key.
const JWK* JWKSet::Find(std::string_view kid) const {
  for (const auto& k : keys) {
    if (k.kid == kid) return &k;
  }
  return nullptr;
}

// Only the members that fit "kty" are read as key material. "alg" and "use" are recorded but not
// enforced here, nor does Verify see them, as it receives just the Key.
core::Result<JWK> ParseJWK(const rawjson::Value& v) {
  if (!v.IsObject()) return core::Failf("JWK is not an object");
  JWK jwk;
  auto kty = memberText(v, "kty", true);
  if (!kty) return core::Failure(kty.error());
  jwk.kty = *kty;
  // All three are optional and stay empty when absent, but a value that is not a string fails the
  // key.
  for (auto [field, key] : {std::pair{&jwk.kid, "kid"}, {&jwk.alg, "alg"}, {&jwk.use, "use"}}) {
    auto text = memberText(v, key, false);
    if (!text) return core::Failure(text.error());
    *field = *text;
  }
  if (jwk.kty == "RSA") {
    auto key = rsaKey(v);
    if (!key) return core::Failure(key.error());
    jwk.key = *key;
  } else if (jwk.kty == "EC") {
    auto crv = memberText(v, "crv", true);
    if (!crv) return core::Failure(crv.error());
    auto [group, size] = curveOf(*crv);
    // Reached with an unknown curve only when a JWK is parsed on its own; JWKSetFromValue leaves
    // such keys out beforehand.
    if (!group) return core::Failf("unsupported elliptic curve {:?}", *crv);
    auto key = ecKey(v, group, size);
    if (!key) return core::Failure(key.error());
    jwk.key = *key;
  } else if (jwk.kty == "oct") {
    auto k = memberBytes(v, "k");
    if (!k) return core::Failure(k.error());
    jwk.key = Key::Symmetric(std::move(*k));
  } else {
    return core::Failf("unsupported key type {:?}", jwk.kty);
  }
  return jwk;
}

core::Result<JWKSet> JWKSetFromValue(const rawjson::Value& v) {
  if (!v.IsObject()) return core::Failf("JWK set is not a JSON object");
  JWKSet set;
  const rawjson::Value* keys = v.Find("keys");
  // An object without "keys" is an empty set, not an error.
  if (!keys) return set;
  if (keys->kind != rawjson::Kind::kArray) return core::Failf("JWK set member \"keys\" is not a list");
  for (const auto& item : keys->array) {
    // Keys of a type or curve we cannot use are left out, so one exotic key does not take the
    // usable ones of the set down with it.
    if (item.IsObject()) {
      // Only a readable but unsupported type or curve is skipped. A missing "kty", or one that is
      // not a string, falls through to ParseJWK, which reports it and so fails the set.
      const rawjson::Value* kty = item.Find("kty");
      if (kty && kty->IsString() && kty->text != "RSA" && kty->text != "EC" && kty->text != "oct") continue;
      const rawjson::Value* crv = item.Find("crv");
      if (kty && kty->IsString() && kty->text == "EC" && crv && crv->IsString() && !curveOf(crv->text).first) continue;
    }
    auto jwk = ParseJWK(item);
    if (!jwk) return core::Failure(jwk.error());
    set.keys.push_back(std::move(*jwk));
  }
  return set;
}

core::Result<JWKSet> ParseJWKSet(std::string_view json) {
  auto v = rawjson::Parse(json);
  if (!v) return core::Failure(v.error());
  return JWKSetFromValue(*v);
}

core::Result<PEMBlock> DecodePEM(std::string_view pem) {
  std::unique_ptr<BIO, bioDeleter> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Clears what the failed read left in OpenSSL's error queue, which would otherwise show up in
    // the message of a later, unrelated failure.
    ERR_clear_error();
    return core::Failf("no PEM block found");
  }
  // Copies the type and the bytes before OpenSSL's buffers are released. The block's header lines
  // are dropped.
  PEMBlock block{name, std::string(reinterpret_cast<char*>(data), std::size_t(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

core::Result<Key> ParsePKIXPublicKey(std::string_view der) {
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, long(der.size()));
  if (!pkey) return core::Failf("asn1: structure error: {}", core::OpenSSLErrors());
  return Key::FromEVP(pkey);
}

// The key types that OpenSSL can read but this library cannot use, such as Ed25519, are turned
// down by FromEVP.
core::Result<Key> ParsePrivateKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, bioDeleter> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!pkey) return core::Failf("unable to parse private key: {}", core::OpenSSLErrors());
  return Key::FromEVP(pkey);
}

// Requires exactly two dots: "a.b.c" has them at 1 and 3, which gives the segments a, b and c.
// Without a first dot, npos carries over to `second` and fails the same test. An empty last
// segment decodes to an empty signature, so an unsigned token can parse and is left for Verify to
// refuse.
core::Result<Token> ParseCompact(std::string_view token) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return core::Failf("token contains an invalid number of segments");
  }
  Token out;
  auto header = Base64URLDecode(token.substr(0, first));
  if (!header) return core::Failure(core::Wrapf(header.error(), "could not base64 decode header: {}", header.error()));
  auto h = rawjson::Parse(*header);
  if (!h || !h->IsObject()) return core::Failf("could not JSON decode header");
  auto claims = Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!claims) return core::Failure(core::Wrapf(claims.error(), "could not base64 decode claim: {}", claims.error()));
  auto c = rawjson::Parse(*claims);
  if (!c || !c->IsObject()) return core::Failf("could not JSON decode claim");
  auto sig = Base64URLDecode(token.substr(second + 1));
  if (!sig) return core::Failure(core::Wrapf(sig.error(), "could not base64 decode signature: {}", sig.error()));
  out.header = std::move(*h);
  out.claims = std::move(*c);
  // A missing "alg", or one that is not a string, leaves the field empty, which KnownAlgorithm
  // rejects.
  if (const auto* alg = out.header.Find("alg"); alg && alg->IsString()) out.alg = alg->text;
  // Kept as the original encoded text up to the second dot. The signature covers these exact
  // bytes, and serializing the parsed JSON again could change spacing or escapes.
  out.signingInput = std::string(token.substr(0, second));
  out.signature = std::move(*sig);
  return out;
}

// The gate that Verify and Sign share: names are matched exactly and with case, so "none" and
// "hs256" are refused. Each listed name also has a hash in digestOf, so the code behind the gate
// never gets a null one.
bool KnownAlgorithm(std::string_view alg) noexcept {
  static constexpr std::array<std::string_view, 12> kKnown = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                                                              "ES256", "ES384", "ES512", "PS256", "PS384", "PS512"};
  for (auto k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

// The name and key type are checked before any cryptography, as the steps below rely on both. HMAC
// is recomputed and compared; the other families go through OpenSSL.
core::Status Verify(std::string_view alg, const Key& key, std::string_view input, std::string_view signature) {
  if (!KnownAlgorithm(alg)) return core::Failf("signing method {} is invalid", alg);
  if (auto st = checkKeyType(alg, key); !st) return st;
  if (alg.starts_with("HS")) {
    std::string mac = hmac(alg, key.Secret(), input);
    // Lengths are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides. It
    // takes the same time wherever the bytes differ, so timing does not reveal how much of a guess
    // was right.
    if (mac.size() != signature.size() || CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) != 0) {
      return core::Failf("signature is invalid");
    }
    return core::Ok();
  }
  // Declared outside the branch because `signature` becomes a view into it and is still read by
  // EVP_DigestVerify.
  std::string der;
  if (alg.starts_with("ES")) {
    auto converted = rawECDSAToDER(signature, key.CurveBits());
    if (!converted) return core::Failure(converted.error());
    der = std::move(*converted);
    signature = der;
  }
  auto ctx = digestContext(alg, key, /*sign=*/false);
  if (!ctx) return core::Failure(ctx.error());
  int rc = EVP_DigestVerify(ctx->get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // A mismatch and an OpenSSL error both end as "signature is invalid", so the queued details are
  // discarded and cannot leak into a later message.
  ERR_clear_error();
  if (rc != 1) return core::Failf("signature is invalid");
  return core::Ok();
}

// Returns the raw signature bytes in the form a JWS carries, so Verify accepts them as they are;
// encoding them is up to SignCompact.
core::Result<std::string> Sign(std::string_view alg, const Key& key, std::string_view input) {
  if (!KnownAlgorithm(alg)) return core::Failf("signing method {} is invalid", alg);
  if (auto st = checkKeyType(alg, key); !st) return core::Failure(st.error());
  if (alg.starts_with("HS")) return hmac(alg, key.Secret(), input);
  auto ctx = digestContext(alg, key, /*sign=*/true);
  if (!ctx) return core::Failure(ctx.error());
  // The first call, without a buffer, only asks for the largest possible size. The second writes
  // the signature and sets `len` to the bytes used, which for ECDSA can be fewer, as its DER form
  // varies in length; hence the resize.
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx->get(), nullptr, &len, in, input.size()) <= 0)
    return core::Failf("unable to sign: {}", core::OpenSSLErrors());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx->get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) <= 0) {
    return core::Failf("unable to sign: {}", core::OpenSSLErrors());
  }
  sig.resize(len);
  if (alg.starts_with("ES")) return derECDSAToRaw(sig, key.CurveBits());
  return sig;
}

// Writes the header as given and does not add "alg". The caller must set it to the same `alg`, or
// a reader that follows the header will check the token under another algorithm.
core::Result<std::string> SignCompact(std::string_view alg, const Key& key, const rawjson::Value& header,
                                      const rawjson::Value& claims) {
  std::string input = Base64URLEncode(rawjson::Serialize(header)) + "." + Base64URLEncode(rawjson::Serialize(claims));
  auto sig = Sign(alg, key, input);
  if (!sig) return core::Failure(sig.error());
  return input + "." + Base64URLEncode(*sig);
}

}  // namespace platform::jose

#include "engine/pkg/tls/generate/generate.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "platform/core/openssl_errors.h"

namespace engine::tls::generate {
namespace {

using platform::core::Failf;
using platform::core::Result;

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<std::string> PemCert(evp_pkey_st* key, std::string_view domain, Expiration expiration) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Failf("x509: {}", platform::core::OpenSSLErrors());

  // Serial: uniformly random below 2^128.
  std::array<unsigned char, 16> serial_bytes;
  if (RAND_bytes(serial_bytes.data(), serial_bytes.size()) != 1) {
    return Failf("failed to generate serial number: {}", platform::core::OpenSSLErrors());
  }
  BnPtr serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Failf("x509: {}", platform::core::OpenSSLErrors());
  }

  const auto now = std::chrono::system_clock::now();
  const auto until = expiration.value_or(now + std::chrono::hours(24 * 365));
  const time_t not_before = std::chrono::system_clock::to_time_t(now);
  const time_t not_after = std::chrono::system_clock::to_time_t(until);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after)) {
    return Failf("x509: {}", platform::core::OpenSSLErrors());
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kDefaultCommonName.data()),
                                  static_cast<int>(kDefaultCommonName.size()), -1, 0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key)) {
    return Failf("x509: {}", platform::core::OpenSSLErrors());
  }
  const std::string san = fmt::format("DNS:{}", domain);
  if (!AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san.c_str())) {
    return Failf("x509 extensions: {}", platform::core::OpenSSLErrors());
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return Failf("x509 sign: {}", platform::core::OpenSSLErrors());

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Failf("pem: {}", platform::core::OpenSSLErrors());
  return BioText(bio.get());
}

Result<PemPair> KeyPair(std::string_view domain, Expiration expiration) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Failf("failed to generate RSA key: {}", platform::core::OpenSSLErrors());
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PKCS #1 ("BEGIN RSA PRIVATE KEY"): the traditional form of an RSA key.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failf("pem: {}", platform::core::OpenSSLErrors());
  }
  PemPair out;
  out.key = BioText(bio.get());
  auto cert = PemCert(key.get(), domain, expiration);
  if (!cert) return platform::core::Failure(cert.error());
  out.cert = std::move(*cert);
  return out;
}

Result<platform::http::KeyPairPtr> DefaultCertificate() {
  std::array<unsigned char, 100> random;
  if (RAND_bytes(random.data(), random.size()) != 1) {
    return Failf("failed to read random bytes: {}", platform::core::OpenSSLErrors());
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(random.data(), random.size(), digest.data());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  const std::string domain = fmt::format("{}.{}.drovane.default", hex.substr(0, 32), hex.substr(32));
  auto pems = KeyPair(domain, std::nullopt);
  if (!pems) return platform::core::Failure(pems.error());
  return platform::http::LoadKeyPair(pems->cert, pems->key);
}

}  // namespace engine::tls::generate

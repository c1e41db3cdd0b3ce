// Test certificates made on the fly with OpenSSL (no key is ever committed): a CA and leaf
// certificates it signs, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::http::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

namespace detail {
inline std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}
inline std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}
inline std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return BioText(b);
}
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// The key of a certificate MakeCert makes.
enum class KeyKind {
  kP256,     // ECDSA on P-256: quick to make, so the default
  kRSA2048,  // RSA, as most certificates a server is given
};

// Makes a certificate for `common_name` (no common name when empty) with the subject alternative
// names `sans` ("DNS:x", "IP:127.0.0.1"), signed by `issuer` (self-signed as a CA when issuer is
// null).
inline PemPair MakeCert(const std::string& common_name, const std::vector<std::string>& sans,
                        const PemPair* issuer = nullptr, bool client = false, KeyKind kind = KeyKind::kP256) {
  EVP_PKEY* key = kind == KeyKind::kRSA2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial + long(time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
  }
  X509* issuer_cert = x;
  EVP_PKEY* issuer_key = key;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), int(issuer->cert.size()));
    issuer_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), int(issuer->key.size()));
    issuer_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (!issuer) {
    detail::AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    detail::AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    detail::AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    detail::AddExt(x, issuer_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  std::string san;
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  if (!san.empty()) detail::AddExt(x, issuer_cert, NID_subject_alt_name, san.c_str());
  X509_sign(x, issuer_key, EVP_sha256());
  PemPair out{detail::CertPem(x), detail::KeyPem(key)};
  if (issuer) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace platform::http::testing

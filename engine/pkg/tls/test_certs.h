// Test helper: self-signed certificates with chosen names (EC P-256 keys, quick to make).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace engine::tls::testing {

struct TestCert {
  std::string cert;
  std::string key;
};

// The bytes belong to the BIO, so they are copied out by length here, before MakeCert frees it.
inline std::string BioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// `sans` entries are "DNS:name" or "IP:addr".
inline TestCert MakeCert(const std::string& cn, const std::vector<std::string>& sans) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour ago until 3600 * 24 = 86400 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_NAME* name = X509_get_subject_name(x);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  // Issuer equals subject, as in any self-signed certificate. The name is copied, so it must be
  // complete by now.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!sans.empty()) {
    std::string value;
    // {"DNS:a", "DNS:b"} becomes "DNS:a,DNS:b".
    for (const auto& s : sans) value += (value.empty() ? "" : ",") + s;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
    // The certificate takes its own copy, so the extension is freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields set above, so a change after this line would invalidate it.
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert = BioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioString(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace engine::tls::testing

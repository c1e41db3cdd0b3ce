/*
 * Wraps OpenSSL for the client: it makes and reads private keys, encodes them, and builds or
 * parses the requests and certificates that ACME exchanges. Text input is read through a memory
 * BIO from MemBio, and PEM output is collected in another and copied out by BioText. Keys are held
 * by shared pointers, and most other OpenSSL objects by unique pointers, so that early error
 * returns release them. Failures of OpenSSL calls are reported with the text of its error queue.
 * MakeCSR and TLSALPN01ChallengeCert fill in names, public key and extensions before they sign,
 * because the signature covers all of these.
 */
#include "platform/acmeclient/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/core/encoding.h"
#include "platform/core/openssl_errors.h"

namespace platform::acmeclient {

using core::Failf;
using core::Result;
using core::Status;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Copies the text out, since the pointer refers to memory the BIO owns and ends with it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, std::size_t(n));
}

// Takes over the caller's reference: the key is freed with the last copy of the pointer, so the
// caller must not free it as well.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The BIO reads straight from `data` without copying, so the underlying bytes must stay alive as
// long as the BIO.
BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // Certificate times are in UTC; timegm reads the fields as such, whereas mktime would shift them
  // by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Builds an extension from OpenSSL's configuration syntax, such as "DNS:a.example.com". The
// certificate is passed as both issuer and subject, which suits a self-signed one.
Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Failf("unable to build certificate extension {}: {}", value, core::OpenSSLErrors());
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the local extension still has to be freed.
  X509_EXTENSION_free(ext);
  return core::Ok();
}

// Joins the names in the form the extension parser reads: {"a.test", "b.test"} becomes
// "DNS:a.test,DNS:b.test". An empty list gives an empty string.
std::string SANList(const std::vector<std::string>& domains) {
  std::string out;
  for (const auto& d : domains) {
    if (!out.empty()) out += ",";
    out += "DNS:" + d;
  }
  return out;
}

}  // namespace

std::string_view KeyTypeText(KeyType type) {
  switch (type) {
    case KeyType::kEC256:
      return "P256";
    case KeyType::kEC384:
      return "P384";
    case KeyType::kRSA2048:
      return "2048";
    case KeyType::kRSA4096:
      return "4096";
    case KeyType::kRSA8192:
      return "8192";
  }
  // Reached just for a value outside the enumeration, since the switch returns for each named
  // type.
  return "4096";
}

// Inverts KeyTypeText by comparing its result for each type, so the texts are kept in one place. A
// new key type has to be added to this list too, or its text will not parse.
std::optional<KeyType> ParseKeyType(std::string_view text) {
  for (KeyType t : {KeyType::kEC256, KeyType::kEC384, KeyType::kRSA2048, KeyType::kRSA4096, KeyType::kRSA8192}) {
    if (KeyTypeText(t) == text) return t;
  }
  return std::nullopt;
}

Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  // Stays null when generation fails or the type is outside the enumeration; both end in the error
  // below.
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kEC256:
      k = EVP_EC_gen("P-256");
      break;
    case KeyType::kEC384:
      k = EVP_EC_gen("P-384");
      break;
    case KeyType::kRSA2048:
      k = EVP_RSA_gen(2048);
      break;
    case KeyType::kRSA4096:
      k = EVP_RSA_gen(4096);
      break;
    case KeyType::kRSA8192:
      k = EVP_RSA_gen(8192);
      break;
  }
  if (!k) return Failf("unable to generate a {} private key: {}", KeyTypeText(type), core::OpenSSLErrors());
  return PrivateKey(Own(k));
}

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  auto bio = MemBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return Failf("unable to parse PEM private key: {}", core::OpenSSLErrors());
  const int id = EVP_PKEY_get_base_id(k);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    // Nothing owns the key yet at this point, so this early return has to free it by hand.
    EVP_PKEY_free(k);
    return Failf("unsupported private key type {}", id);
  }
  return PrivateKey(Own(k));
}

Result<PrivateKey> PrivateKey::FromPKCS1DER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Failf("unable to parse PKCS#1 RSA private key: {}", core::OpenSSLErrors());
  return PrivateKey(Own(k));
}

bool PrivateKey::IsRSA() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

// 0 stands for "no curve", whether the key is RSA or absent; a P-256 key gives 256.
int PrivateKey::CurveBits() const { return IsRSA() || !key_ ? 0 : EVP_PKEY_get_bits(key_.get()); }

std::string PrivateKey::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (IsRSA()) {
    // PEM_write_bio_PrivateKey_traditional writes "RSA PRIVATE KEY" (PKCS#1) for RSA keys.
    PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    // Writes the generic PKCS#8 form, "PRIVATE KEY"; FromPEM reads this as well as the RSA form.
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  return BioText(bio.get());
}

Result<std::string> PrivateKey::PKCS1DER() const {
  if (!IsRSA()) return Failf("only RSA keys have a PKCS#1 form");
  // i2d_PrivateKey writes the type-specific (PKCS#1) form for RSA keys.
  int n = i2d_PrivateKey(key_.get(), nullptr);
  if (n <= 0) return Failf("unable to encode RSA private key: {}", core::OpenSSLErrors());
  std::string der(std::size_t(n), '\0');
  // The first i2d call, given no buffer, just returned the length. The second moves the pointer it
  // is given past the written bytes, hence a separate `p`.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PrivateKey(key_.get(), &p);
  return der;
}

std::string Base64URL(std::string_view bytes) { return core::Base64URLEncode(bytes); }

// Maps the URL alphabet to the standard one and restores the padding before decoding: "-_8"
// becomes "+/8", then "+/8=", which is the bytes fb ff. Characters that belong only to the
// standard form, and "=", are refused rather than tolerated.
Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return Failf("illegal base64url data {:?}", text);
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return core::Base64Decode(s);
}

// Returns the 32 raw digest bytes, not hex text. The leading "::" in the body selects OpenSSL's
// function; without it the call would look up this one.
std::string SHA256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& domains, bool must_staple) {
  if (domains.empty()) return Failf("unable to make a certificate request without domain");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Versions are encoded from zero, so 0 means version 1 of the request format.
  X509_REQ_set_version(req.get(), 0);
  // This points into the request itself, so entries added to it need no separate step to store
  // them.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // A common name is limited to 64 bytes; longer names live in the SANs only.
  if (domains.front().size() <= 64) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(domains.front().c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), key.Native());
  // The stack and the extensions pushed on it belong to this function. X509_REQ_add_extensions
  // encodes them into the request, after which pop_free releases the stack together with its
  // elements.
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  const std::string sans = SANList(domains);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str())) {
    sk_X509_EXTENSION_push(exts, ext);
  } else {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return Failf("invalid domain names {}: {}", sans, core::OpenSSLErrors());
  }
  if (must_staple) {
    // TLS feature status_request (RFC 7633).
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_tlsfeature, "status_request")) {
      sk_X509_EXTENSION_push(exts, ext);
    }
  }
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last, and its signature proves to the CA that the requester holds the private
  // key.
  if (X509_REQ_sign(req.get(), key.Native(), EVP_sha256()) <= 0) {
    return Failf("unable to sign certificate request: {}", core::OpenSSLErrors());
  }
  int n = i2d_X509_REQ(req.get(), nullptr);
  std::string der(std::size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

// Reads PEM blocks in order and keeps the certificates, so a private key or other block in between
// is skipped. The order of the input is preserved, which callers rely on to find the leaf first.
// Input without a certificate is an error, so a successful result has at least one element.
Result<std::vector<ParsedCertificate>> ParsePEMBundle(std::string_view pem) {
  auto bio = MemBio(pem);
  std::vector<ParsedCertificate> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) <= 0) {
      // Reaching the end of the data leaves a "no start line" error in OpenSSL's queue; uncleared,
      // it would show up in the message of a later, unrelated failure.
      ERR_clear_error();
      break;
    }
    const std::string type = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    std::string der(reinterpret_cast<char*>(data), std::size_t(len));
    OPENSSL_free(data);
    if (type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The number counts certificates from 1, not PEM blocks: a broken certificate after one good
    // one and a key is reported as 2.
    if (!x) return Failf("unable to parse certificate {} of the bundle: {}", out.size() + 1, core::OpenSSLErrors());
    ParsedCertificate c;
    c.der = std::move(der);
    // A positive result includes more than the basicConstraints CA flag, for instance self-signed
    // version 1 certificates, which have no extensions.
    c.is_ca = X509_check_ca(x.get()) > 0;
    c.not_after = ToTimePoint(X509_get0_notAfter(x.get()));
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // A subject alternative name may also hold addresses, URIs or e-mail entries; just the DNS
        // names are collected.
        if (gn->type != GEN_DNS) continue;
        const ASN1_IA5STRING* s = gn->d.dNSName;
        c.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      }
      GENERAL_NAMES_free(names);
    }
    char cn[256] = {};
    // The lookup gives -1 when the subject has no common name, and the field then stays empty.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn) > 0)
      c.common_name = cn;
    out.push_back(std::move(c));
  }
  if (out.empty()) return Failf("no certificate found in PEM data");
  return out;
}

// Parses the DER before writing it, so bytes that are not a certificate give an empty string
// instead of a PEM block around them.
std::string CertificatePEM(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  return BioText(bio.get());
}

// Makes a self-signed certificate with a fresh P-256 key for one TLS-ALPN-01 challenge. The domain
// appears in the alternative name and the proof in the critical acmeIdentifier extension, while
// the common name is a fixed text.
Result<PEMPair> TLSALPN01ChallengeCert(std::string_view domain, std::string_view key_authorization) {
  auto key = PrivateKey::Generate(KeyType::kEC256);
  if (!key) return core::Failure(key.error());
  X509Ptr x(X509_new());
  // 2 encodes version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A serial number is a signed integer in DER; with the top bit cleared the 16 bytes stay
  // positive without an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour in the past lets a validator whose clock is somewhat behind still find the
  // certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = "ACME Challenge TEMP";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name is copied from the subject, so this has to follow the entry added above.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key->Native());
  if (auto st = AddExtension(x.get(), NID_subject_alt_name, ("DNS:" + std::string(domain)).c_str()); !st) {
    return core::Failure(st.error());
  }
  // extnValue: an OCTET STRING holding the DER of an OCTET STRING of the digest.
  const std::string digest = SHA256(key_authorization);
  std::string inner = std::string("\x04\x20", 2) + digest;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(std::string(kACMEIdentifierOID).c_str(), 1),
                                                                ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
  ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size()));
  // The argument 1 marks the extension critical, which the TLS-ALPN-01 standard requires.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get());
  if (!ext) return Failf("unable to build the acmeIdentifier extension: {}", core::OpenSSLErrors());
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(x.get(), key->Native(), EVP_sha256()) <= 0) {
    return Failf("unable to sign the challenge certificate: {}", core::OpenSSLErrors());
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  return PEMPair{BioText(bio.get()), key->PEM()};
}

}  // namespace platform::acmeclient

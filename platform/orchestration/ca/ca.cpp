/*
 * Issues and checks the cluster's certificates with OpenSSL, passing keys, requests and
 * certificates between functions as PEM text. A self-signed root from CreateRootCA signs node
 * requests in SignCSR, which writes the node's identity into the subject; ParseIdentity reads it
 * back and Verify checks the chain to the root. Join tokens carry the root's Digest, a role letter
 * and a random secret, and ParseJoinToken takes them apart by position and length. The functions
 * share no state, and failures come back as Result or Status values.
 */
#include "platform/orchestration/ca/ca.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/orchestration/crypto/crypto.h"

namespace platform::orchestration::ca {
namespace {

using core::Failf;
using core::Failure;

// One overload per OpenSSL type lets Ptr pick the matching free call at compile time. Pointers
// borrowed from a certificate, such as its subject name, must stay raw, since the certificate
// frees them.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// The BIO reads the caller's bytes in place, so the text behind pem must outlive it.
Ptr<BIO> MemIn(std::string_view pem) { return Ptr<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

std::string Drain(BIO* b) {
  char* data = nullptr;
  // The buffer still belongs to the BIO, so it is copied into a string before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<Ptr<EVP_PKEY>> ReadKey(std::string_view pem) {
  auto bio = MemIn(pem);
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Failf("unable to read private key: invalid PEM");
  return key;
}

Result<Ptr<X509>> ReadCert(std::string_view pem) {
  auto bio = MemIn(pem);
  Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Failf("unable to read certificate: invalid PEM");
  return cert;
}

std::string CertPem(X509* cert) {
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  return Drain(out.get());
}

void SetSerial(X509* cert) {
  std::string serial = crypto::RandomBytes(16);
  // Clearing the top bit keeps the serial positive and within 16 bytes: a first byte of 0xff
  // becomes 0x7f, leaving 127 random bits.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that some values refer to: "hash" digests the subject's
  // public key, so that key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string NameEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  // An absent entry and an empty one both give an empty string, and with repeated entries the
  // first one counts.
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// A role other than MANAGER maps to the worker name.
std::string_view RoleName(api::NodeRole role) { return role == api::MANAGER ? kManagerName : kWorkerName; }

}  // namespace

Result<std::string> NewPrivateKey() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Failf("unable to generate a P-256 key");
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failf("unable to encode private key");
  }
  return Drain(out.get());
}

Result<RootCA> CreateRootCA() {
  auto key_pem = NewPrivateKey();
  if (!key_pem) return Failure(key_pem.error());
  auto key = ReadKey(*key_pem);
  if (!key) return Failure(key.error());
  Ptr<X509> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  SetSerial(cert.get());
  // Backdated by an hour, so a machine whose clock runs a little behind does not see the
  // certificate as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ombrix-root-ca"), -1, -1,
                             0);
  // Subject and issuer are the same name, and the key being certified also signs: that makes the
  // root self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  // The extensions go in before the signature because X509_sign covers the content as it stands;
  // anything added afterwards would invalidate it.
  if (!AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
    return Failf("unable to create the root CA certificate");
  }
  return RootCA{.cert_pem = CertPem(cert.get()), .key_pem = *key_pem};
}

Result<std::string> Digest(std::string_view cert_pem) {
  auto cert = ReadCert(cert_pem);
  if (!cert) return Failure(cert.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert->get(), EVP_sha256(), md, &n);
  std::string hex;
  // Two digits per byte, so 0x0a gives "0a" and the 32 bytes of SHA-256 give the 64 characters
  // ParseJoinToken requires.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<std::string> CreateCSR(std::string_view key_pem) {
  auto key = ReadKey(key_pem);
  if (!key) return Failure(key.error());
  // The request carries a public key and no subject, since SignCSR takes the names from its own
  // argument.
  Ptr<X509_REQ> req(X509_REQ_new());
  X509_REQ_set_pubkey(req.get(), key->get());
  if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) == 0) {
    return Failf("unable to sign the certificate request");
  }
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  return Drain(out.get());
}

Result<std::string> SignCSR(const RootCA& root, std::string_view csr_pem, const Identity& who,
                            std::chrono::seconds validity) {
  auto bio = MemIn(csr_pem);
  Ptr<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return Failf("unable to sign certificate: invalid certificate request");
  Ptr<EVP_PKEY> pub(X509_REQ_get_pubkey(req.get()));
  // The request is signed with the private half of the key it carries, so a valid signature shows
  // that the requester holds that key.
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) {
    return Failf("unable to sign certificate: the request's signature does not verify");
  }
  auto ca_cert = ReadCert(root.cert_pem);
  if (!ca_cert) return Failure(ca_cert.error());
  auto ca_key = ReadKey(root.key_pem);
  if (!ca_key) return Failure(ca_key.error());

  Ptr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  SetSerial(cert.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Validity counts from now, not from the backdated start: with the default 90 days the whole
  // window is 90 days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, std::string_view v) {
    // The length of -1 passed below makes OpenSSL look for a terminating NUL, which a string_view
    // does not promise, hence the copy.
    std::string s(v);
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.c_str()), -1, -1,
                               0);
  };
  add("O", who.cluster_id);
  add("OU", RoleName(who.role));
  add("CN", who.node_id);
  // Copied from the CA certificate's subject, because chain building finds the issuer by this
  // name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert->get()));
  X509_set_pubkey(cert.get(), pub.get());
  // For manager node1 this gives "DNS:ombrix-manager,DNS:node1", so a peer can be checked by its
  // role name or by its own ID.
  std::string san = fmt::format("DNS:{},DNS:{}", RoleName(who.role), who.node_id);
  if (!AddExt(cert.get(), ca_cert->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca_cert->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert.get(), ca_cert->get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExt(cert.get(), ca_cert->get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(cert.get(), ca_key->get(), EVP_sha256()) == 0) {
    return Failf("unable to sign certificate for node {}", who.node_id);
  }
  return CertPem(cert.get());
}

// Reads the subject names alone; the signature and the validity period are checked by Verify. The
// role is tested first, so a certificate without an OU, such as the root, fails there.
Result<Identity> ParseIdentity(std::string_view cert_pem) {
  auto cert = ReadCert(cert_pem);
  if (!cert) return Failure(cert.error());
  X509_NAME* name = X509_get_subject_name(cert->get());
  Identity id{.node_id = NameEntry(name, NID_commonName), .cluster_id = NameEntry(name, NID_organizationName)};
  std::string ou = NameEntry(name, NID_organizationalUnitName);
  if (ou == kManagerName) {
    id.role = api::MANAGER;
  } else if (ou == kWorkerName) {
    id.role = api::WORKER;
  } else {
    return Failf("certificate of {:?} names no node role", id.node_id);
  }
  if (id.node_id.empty()) return Failf("certificate names no node");
  return id;
}

Result<std::chrono::system_clock::time_point> NotAfter(std::string_view cert_pem) {
  auto cert = ReadCert(cert_pem);
  if (!cert) return Failure(cert.error());
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm) != 1) {
    return Failf("unable to read the certificate's expiry");
  }
  // Certificate times are in UTC, which timegm assumes; mktime would shift the result by the local
  // time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Status Verify(std::string_view ca_pem, std::string_view cert_pem) {
  auto ca = ReadCert(ca_pem);
  if (!ca) return Failure(ca.error());
  auto cert = ReadCert(cert_pem);
  if (!cert) return Failure(cert.error());
  Ptr<X509_STORE> store(X509_STORE_new());
  // The store holds this one CA and no intermediates are passed, so a certificate issued by
  // another root does not verify.
  X509_STORE_add_cert(store.get(), ca->get());
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr);
  if (X509_verify_cert(ctx.get()) != 1) {
    return Failf("certificate does not verify against the cluster CA: {}",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return core::Ok();
}

std::string NewJoinToken(api::NodeRole role, std::string_view ca_digest) {
  // 24 bytes are 192 bits, which base64url writes as exactly 32 characters without padding.
  return fmt::format("o1.{}.{}.{}", role == api::MANAGER ? "m" : "w", ca_digest,
                     crypto::Base64Url(crypto::RandomBytes(24)));
}

Result<JoinToken> ParseJoinToken(std::string_view token) {
  auto invalid = [] { return Failf("invalid join token"); };
  if (!token.starts_with("o1.")) return invalid();
  // For "o1.m.<digest>.<secret>" the first dot found in the rest is at 1, leaving "m" as the role;
  // the next is at 64 for a full digest.
  std::string_view rest = token.substr(3);
  auto dot1 = rest.find('.');
  if (dot1 == std::string_view::npos) return invalid();
  std::string_view role = rest.substr(0, dot1);
  rest.remove_prefix(dot1 + 1);
  auto dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return invalid();
  JoinToken t;
  if (role == "m") {
    t.role = api::MANAGER;
  } else if (role == "w") {
    t.role = api::WORKER;
  } else {
    return invalid();
  }
  t.ca_digest = std::string(rest.substr(0, dot2));
  t.secret = std::string(rest.substr(dot2 + 1));
  // The lengths are checked but not the characters. A further dot would stay in the secret and
  // make it too long.
  if (t.ca_digest.size() != 64 || t.secret.size() != 32) return invalid();
  return t;
}

bool SameToken(std::string_view a, std::string_view b) {
  // The sizes are compared first, so CRYPTO_memcmp does not read past the shorter text; its
  // running time then does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::orchestration::ca

#include "pkg/tlsutil/tlsutil.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "platform/core/openssl_errors.h"

namespace ombrix::tlsutil {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), int(data.size())), &BIO_free); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n));
}

struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, if any.
std::optional<PemBlock> FirstBlock(std::string_view pem) {
  auto bio = MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), std::size_t(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()), long(der.size()));
  return BioText(bio.get());
}

PrivateKey Own(EVP_PKEY* k) { return PrivateKey(k, &EVP_PKEY_free); }

Result<PrivateKey> DecodeKey(const char* structure, std::string_view der) {
  EVP_PKEY* key = nullptr;
  auto* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return Failf("{}", platform::core::OpenSSLErrors());
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || !key) return Failf("{}", platform::core::OpenSSLErrors());
  return Own(key);
}

// The key's type name in the form callers see in "invalid key type" messages.
std::string KeyTypeName(const EVP_PKEY* key) {
  const char* n = EVP_PKEY_get0_type_name(key);
  return n ? n : "unknown";
}

}  // namespace

// ---- Configurator ----

struct Configurator::State {
  mutable std::shared_mutex mu;
  Config cfg;
  http::KeyPairPtr cert;
  http::CertPool pool;
  http::ServerTLSContextPtr compiled;  // built from the above at each Update

  http::KeyPairPtr CurrentPair() const {
    std::shared_lock lock(mu);
    return cert;
  }
};

namespace {

std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

http::ServerTLSConfig BuildServerConfig(const std::shared_ptr<Configurator::State>& state, const http::CertPool& pool) {
  std::weak_ptr<Configurator::State> weak = state;
  return http::ServerTLSConfig{
      .get_certificate = [weak](const http::ClientHelloInfo&) -> http::KeyPairPtr {
        auto s = weak.lock();
        return s ? s->CurrentPair() : nullptr;
      },
      .client_auth = http::ClientAuthType::kRequireAndVerifyClientCert,
      .client_cas = pool,
      .min_version = 0,
  };
}

}  // namespace

Result<std::shared_ptr<Configurator>> Configurator::New(Config cfg) {
  std::shared_ptr<Configurator> c(new Configurator());
  c->state_ = std::make_shared<State>();
  if (auto st = c->Update(std::move(cfg)); !st) return Failure(st.error());
  return c;
}

Status Configurator::Update(Config cfg) {
  std::unique_lock lock(state_->mu);
  auto pair = http::LoadKeyPair(cfg.Cert, cfg.Key);
  if (!pair) return Failure(pair.error());
  http::CertPool pool;
  for (const auto& ca : cfg.CACerts) {
    if (pool.AppendPEM(ca) == 0) return Failf("could not append ca certificate {}", ListText(cfg.CACerts));
  }
  if (pool.Empty()) return Failf("no valid ca certificates found");
  auto compiled = http::ServerTLSContext::New(BuildServerConfig(state_, pool));
  if (!compiled) return Failure(compiled.error());
  state_->cfg = std::move(cfg);
  state_->cert = std::move(*pair);
  state_->pool = std::move(pool);
  state_->compiled = std::move(*compiled);
  return platform::core::Ok();
}

http::ServerTLSConfig Configurator::ServerConfig() const {
  std::shared_lock lock(state_->mu);
  return BuildServerConfig(state_, state_->pool);
}

http::ClientTLSConfig Configurator::ClientConfig(std::string server_name) const {
  std::shared_lock lock(state_->mu);
  // The client presents the key pair current when the settings are built; the TLS facility's
  // client side takes its certificates as a list.
  return http::ClientTLSConfig{
      .server_name = std::move(server_name),
      .root_cas = state_->pool,
      .certificates = {state_->cert},
      .min_version = 0,
  };
}

Result<http::ServerTLSContextPtr> Configurator::HandshakeContext() const {
  std::shared_lock lock(state_->mu);
  return state_->compiled;
}

Config Configurator::Current() const {
  std::shared_lock lock(state_->mu);
  return state_->cfg;
}

// ---- keys and certificates ----

namespace {

// A new key with its type-specific PEM form.
Result<GeneratedKey> Generated(EVP_PKEY* key) {
  if (!key) return Failf("unable to generate private key: {}", platform::core::OpenSSLErrors());
  auto owned = Own(key);
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  auto* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  bool ok = enc && OSSL_ENCODER_to_bio(enc, bio.get());
  OSSL_ENCODER_CTX_free(enc);
  if (!ok) return Failf("unable to marshal private key: {}", platform::core::OpenSSLErrors());
  return GeneratedKey{owned, BioText(bio.get())};
}

}  // namespace

Result<GeneratedKey> GeneratePrivateKeyOfType(std::string_view type, int bits) {
  if (type == "RSA") return Generated(EVP_RSA_gen(unsigned(bits)));
  if (type == "ECDSA") {
    const char* curve = nullptr;
    switch (bits) {
      case 224:
        curve = "P-224";
        break;
      case 256:
        curve = "P-256";
        break;
      case 384:
        curve = "P-384";
        break;
      case 521:
        curve = "P-521";
        break;
      default:
        return Failf("error generating EC private key: invalid key bits {}", bits);
    }
    return Generated(EVP_EC_gen(curve));
  }
  return Failf("unsupported private key type {:?}", type);
}

namespace {

Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Failf("{}", platform::core::OpenSSLErrors());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return platform::core::Ok();
}

Result<std::string> SubjectKeyID(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) return Failf("invalid key type {}", KeyTypeName(key));
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return Failf("{}", platform::core::OpenSSLErrors());
  unsigned char md[32];
  unsigned int mdlen = 0;
  EVP_Digest(der, std::size_t(len), md, &mdlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(md), mdlen);
}

}  // namespace

Result<GeneratedCert> GenerateCert(const PrivateKey& ca_key, std::string_view ca_cert_pem, std::chrono::hours validity,
                                   std::string_view common_name, const std::vector<ExtKeyUsage>& usages) {
  auto ca = ParseCert(ca_cert_pem);
  if (!ca) return Failure(Error::Wrap("unable to parse CA certificate", ca.error()));
  auto key = GeneratePrivateKeyOfType("ECDSA", 256);
  if (!key) return Failure(Error::Wrap("unable to generate certificate", key.error()));

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Failf("unable to generate serial number: {}", platform::core::OpenSSLErrors());
  }
  auto skid = SubjectKeyID(key->Key.get());
  if (!skid) return Failure(Error::Wrap("unable to generate subject key ID", skid.error()));

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* subject = X509_get_subject_name(x);
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, X509_get_subject_name(ca->x509.get()));
  auto now = std::chrono::system_clock::now();
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(now));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(now + validity));
  X509_set_pubkey(x, key->Key.get());

  ASN1_OCTET_STRING* kid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(kid, reinterpret_cast<const unsigned char*>(skid->data()), int(skid->size()));
  X509_add1_ext_i2d(x, NID_subject_key_identifier, kid, 0, X509V3_ADD_DEFAULT);
  ASN1_OCTET_STRING_free(kid);

  std::vector<std::string> eku;
  for (auto u : usages) eku.push_back(u == ExtKeyUsage::kServerAuth ? "serverAuth" : "clientAuth");
  std::string san = fmt::format("DNS:{},DNS:localhost,IP:127.0.0.1", cn);
  Status st = AddExt(x, ca->x509.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  if (st) st = AddExt(x, ca->x509.get(), NID_basic_constraints, "critical,CA:FALSE");
  if (st && !eku.empty())
    st = AddExt(x, ca->x509.get(), NID_ext_key_usage, fmt::format("{}", fmt::join(eku, ",")).c_str());
  if (st) st = AddExt(x, ca->x509.get(), NID_subject_alt_name, san.c_str());
  if (!st) return Failure(Error::Wrap("unable to create certificate", st.error()));
  // The issuer is named by its own key ID when it has one.
  if (const ASN1_OCTET_STRING* ca_kid = X509_get0_subject_key_id(ca->x509.get())) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_dup(ca_kid);
    X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
  }

  const EVP_MD* md = EVP_PKEY_get_base_id(ca_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, ca_key.get(), md) <= 0)
    return Failf("unable to create certificate: {}", platform::core::OpenSSLErrors());

  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string cert_der(reinterpret_cast<char*>(der), std::size_t(len));
  OPENSSL_free(der);
  return GeneratedCert{PemEncode("CERTIFICATE", cert_der), key->PEM};
}

// ---- CertGenerator ----

Status CertGenerator::SetCA(std::string ca_cert_pem, std::string_view ca_key_pem) {
  std::unique_lock lock(mu_);
  auto key = ParsePrivateKey(ca_key_pem);
  if (!key) return Failure(Error::Wrap("unable to parse private key", key.error()));
  caCert_ = std::move(ca_cert_pem);
  signer_ = std::move(*key);
  return platform::core::Ok();
}

Result<CertGenerator::Credentials> CertGenerator::Generate(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (caCert_.empty()) return Failf("CA must be defined");
  auto cert = GenerateCert(signer_, caCert_, kValidity, fmt::format("client.{}", name), {ExtKeyUsage::kClientAuth});
  if (!cert) return Failure(cert.error());
  return Credentials{caCert_, std::move(cert->CertPEM), std::move(cert->KeyPEM)};
}

// ---- parsing ----

Result<http::Certificate> ParseCert(std::string_view pem) {
  auto block = FirstBlock(pem);
  if (!block) return Failf("unable to decode certificate");
  if (block->type != "CERTIFICATE") return Failf("invalid certificate");
  auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* x = d2i_X509(nullptr, &p, long(block->der.size()));
  if (!x) return Failf("x509: malformed certificate: {}", platform::core::OpenSSLErrors());
  return http::Certificate{.der = block->der, .x509 = std::shared_ptr<X509>(x, &X509_free)};
}

Result<PrivateKey> ParsePrivateKey(std::string_view pem) {
  auto block = FirstBlock(pem);
  if (!block) return Failf("not a valid private key");
  if (block->type == "EC PRIVATE KEY") return DecodeKey("type-specific", block->der);
  if (block->type == "RSA PRIVATE KEY") return DecodeKey("type-specific", block->der);
  if (block->type == "PRIVATE KEY") return DecodeKey("PrivateKeyInfo", block->der);
  return Failf("unexpected PEM block type: {:?}", block->type);
}

// ---- domains ----

std::string Domain::String() const {
  std::vector<std::string> all;
  if (!Main.empty()) all.push_back(Main);
  all.insert(all.end(), SANs.begin(), SANs.end());
  return fmt::format("{}", fmt::join(all, ","));
}

Result<Domain> ExtractDomains(const http::Certificate* cert) {
  if (!cert || !cert->x509) return Failf("cannot get domains for nil certificate");
  Domain d;
  X509_NAME* subject = X509_get_subject_name(cert->x509.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    d.Main.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s)));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->x509.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                    std::size_t(ASN1_STRING_length(n->d.dNSName)));
    if (dns != d.Main) d.SANs.push_back(std::move(dns));
  }
  GENERAL_NAMES_free(names);
  return d;
}

}  // namespace ombrix::tlsutil

// TLS and X.509 helpers of the cluster: the mutual-TLS Configurator (one certificate, its key
// and the CA certificates, swappable at run time), key and certificate generation, the
// CertGenerator that signs client certificates with a CA set at run time, PEM parsing and the
// domains a certificate names. Certificates and keys go in and out as PEM text.
//
//   auto tls = NewConfigurator({.Cert = srv_crt, .Key = srv_key, .CACerts = {ca_crt}});
//   auto server = (*tls)->HandshakeContext();       // per accepted connection
//   CertGenerator gen;  gen.SetCA(ca_crt, ca_key);  auto creds = gen.Generate("ops");
//
// Configurator and CertGenerator are shared by every loop: updates take a write lock,
// handshakes, settings and signing the read side.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

struct evp_pkey_st;

namespace ombrix::tlsutil {

using platform::core::Result;
using platform::core::Status;
namespace http = platform::http;

struct Config {
  std::string Cert;                  // PEM certificate chain, leaf first
  std::string Key;                   // PEM private key of the leaf
  std::vector<std::string> CACerts;  // PEM texts, each may hold several certificates
};

// Mutual TLS from one Config: a client certificate is always required and verified against
// the CA pool, the certificate presented is the newest key pair at each handshake, and the
// protocol versions, suites and curves are the TLS library's defaults.
class Configurator {
 public:
  // Applies the config; an Update error is returned unchanged.
  static Result<std::shared_ptr<Configurator>> New(Config cfg);

  // Replaces certificate, key and CA pool as one change; on failure the previous state stays.
  Status Update(Config cfg);

  // Settings whose CA pool is the one current now and whose certificate follows updates.
  http::ServerTLSConfig ServerConfig() const;
  // `server_name` is the name the server's certificate must carry.
  http::ClientTLSConfig ClientConfig(std::string server_name) const;
  // Compiled server settings for one new handshake, verifying clients against the CA pool
  // current at this moment; callers take it for every accepted connection.
  Result<http::ServerTLSContextPtr> HandshakeContext() const;
  // The config last applied (for listeners that need the PEM texts themselves).
  Config Current() const;

  struct State;

 private:
  Configurator() = default;
  std::shared_ptr<State> state_;
};

inline Result<std::shared_ptr<Configurator>> NewConfigurator(Config cfg) { return Configurator::New(std::move(cfg)); }

// A private key able to sign (RSA, ECDSA or Ed25519).
using PrivateKey = std::shared_ptr<evp_pkey_st>;

// "RSA" or "ECDSA".
using KeyType = std::string;

// RSA of `bits` bits ("RSA PRIVATE KEY", PKCS #1) or ECDSA on P-224/256/384/521 by `bits`
// ("EC PRIVATE KEY", SEC 1).
struct GeneratedKey {
  PrivateKey Key;
  std::string PEM;
};
Result<GeneratedKey> GeneratePrivateKeyOfType(std::string_view type, int bits);

enum class ExtKeyUsage {
  kServerAuth,  // TLS web server authentication
  kClientAuth,  // TLS web client authentication
};

struct GeneratedCert {
  std::string CertPEM;
  std::string KeyPEM;
};
// A certificate for `common_name` (also a DNS name, with "localhost" and 127.0.0.1) with a new
// P-256 key, signed by the CA.
Result<GeneratedCert> GenerateCert(const PrivateKey& ca_key, std::string_view ca_cert_pem, std::chrono::hours validity,
                                   std::string_view common_name, const std::vector<ExtKeyUsage>& usages);

// Signs client certificates with a CA set at run time.
class CertGenerator {
 public:
  struct Credentials {
    std::string CACert;
    std::string Cert;
    std::string Key;
  };
  // Validity of the generated client certificates: 36,500 days.
  static constexpr std::chrono::hours kValidity{876000};

  // The certificate is kept as given (checked only by Generate); a bad key keeps the old CA.
  Status SetCA(std::string ca_cert_pem, std::string_view ca_key_pem);
  // A client certificate for "client." + name.
  Result<Credentials> Generate(std::string_view name) const;

 private:
  std::string caCert_;
  PrivateKey signer_;
  mutable std::shared_mutex mu_;
};

// The first PEM block as an X.509 certificate.
Result<http::Certificate> ParseCert(std::string_view pem);
// The first PEM block as a private key ("EC PRIVATE KEY", "RSA PRIVATE KEY", "PRIVATE KEY").
Result<PrivateKey> ParsePrivateKey(std::string_view pem);

struct Domain {
  std::string Main;               // JSON "main"
  std::vector<std::string> SANs;  // JSON "sans"

  // Main and the SANs joined by ",".
  std::string String() const;
  friend bool operator==(const Domain&, const Domain&) = default;
};

const engine::config::parser::TypeInfo& DescribeType(const Domain*);

// The subject's common name and the DNS names other than it, in order.
Result<Domain> ExtractDomains(const http::Certificate* cert);

}  // namespace ombrix::tlsutil

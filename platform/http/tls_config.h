// TLS settings as value records, and the contexts compiled from them (OpenSSL 3).
//
//   auto pair = LoadKeyPair(cert_pem, key_pem);
//   ServerTLSConfig cfg{.certificates = {*pair}, .next_protos = {"h2", "http/1.1"}};
//   auto ctx = ServerTLSContext::New(cfg);
//   ConnPtr tls = NewTLSServerConn(std::move(tcp), *ctx);   // handshakes on first use
//
// Contexts are immutable once built and may be shared by every event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/conn.h"
#include "platform/http/tls_state.h"

struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;

namespace platform::http {

// A certificate chain (leaf first) with its private key, parsed once.
class KeyPair {
 public:
  const std::vector<Certificate>& Chain() const noexcept { return chain_; }
  const Certificate& Leaf() const { return chain_.front(); }
  evp_pkey_st* PrivateKey() const noexcept { return key_.get(); }
  // DNS names and IP addresses of the leaf (subject alternative names, else the common name).
  std::vector<std::string> Names() const;

 private:
  friend core::Result<std::shared_ptr<const KeyPair>> LoadKeyPair(std::string_view, std::string_view);
  std::vector<Certificate> chain_;
  std::shared_ptr<evp_pkey_st> key_;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// Parses PEM certificates (leaf first) and a PEM private key that belongs to the leaf.
core::Result<KeyPairPtr> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem);

// A set of trusted certificates.
class CertPool {
 public:
  // Adds every certificate of `pem`; returns how many were added (0 when it holds none).
  std::size_t AppendPEM(std::string_view pem);
  void Add(Certificate cert) { certs_.push_back(std::move(cert)); }
  const std::vector<Certificate>& Certs() const noexcept { return certs_; }
  bool Empty() const noexcept { return certs_.empty(); }

 private:
  std::vector<Certificate> certs_;
};

// Client-certificate policies of a server.
enum class ClientAuthType {
  kNoClientCert,                // ask for none
  kRequestClientCert,           // ask, accept any or none, do not verify
  kRequireAnyClientCert,        // ask, require one, do not verify
  kVerifyClientCertIfGiven,     // ask, accept none, verify one that is sent
  kRequireAndVerifyClientCert,  // ask, require one and verify it
};

// What the server knows of a ClientHello when it picks a certificate.
struct ClientHelloInfo {
  std::string server_name = {};                    // lower-cased SNI, empty when none
  std::vector<std::string> supported_protos = {};  // ALPN offers in the client's order
};

struct ServerTLSConfig {
  // Candidates; the first is used when get_certificate is unset or returns null.
  std::vector<KeyPairPtr> certificates = {};
  // Called once per handshake with the client's server name.
  std::function<KeyPairPtr(const ClientHelloInfo&)> get_certificate = {};
  // ALPN in the server's order of preference; empty: no ALPN.
  std::vector<std::string> next_protos = {};
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  CertPool client_cas = {};              // roots for verifying client certificates
  uint16_t min_version = kVersionTLS12;  // 0: library default
  uint16_t max_version = 0;              // 0: the highest supported
  // IANA names ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); empty: library defaults. TLS 1.3
  // suites given here restrict the TLS 1.3 set too.
  std::vector<std::string> cipher_suites = {};
  // Names: "CurveP256", "CurveP384", "CurveP521", "X25519" (also "secp256r1", "P-256"...).
  std::vector<std::string> curve_preferences = {};
  bool prefer_server_cipher_suites = true;
};

struct ClientTLSConfig {
  // The SNI and the name the server's certificate must hold; empty: the dialled host.
  std::string server_name = {};
  // Trusted roots; empty: the system's, unless `only_root_cas` is set.
  CertPool root_cas = {};
  // The roots are `root_cas` alone even when it is empty (then no server certificate
  // verifies): a configuration that names its own trust never falls back to the system's.
  bool only_root_cas = false;
  // Offered when the server asks for a client certificate (the first is sent).
  std::vector<KeyPairPtr> certificates = {};
  bool insecure_skip_verify = false;
  std::vector<std::string> next_protos = {};
  uint16_t min_version = kVersionTLS12;
  uint16_t max_version = 0;
  std::vector<std::string> cipher_suites = {};
  std::vector<std::string> curve_preferences = {};
};

// A compiled server configuration.
class ServerTLSContext {
 public:
  static core::Result<std::shared_ptr<const ServerTLSContext>> New(ServerTLSConfig config);
  ~ServerTLSContext();
  ssl_ctx_st* Native() const noexcept { return ctx_; }
  const ServerTLSConfig& Config() const noexcept { return config_; }

 private:
  ServerTLSContext() = default;
  ServerTLSConfig config_;
  ssl_ctx_st* ctx_ = nullptr;
};
using ServerTLSContextPtr = std::shared_ptr<const ServerTLSContext>;

// A compiled client configuration (without a server name: that is given per connection).
class ClientTLSContext {
 public:
  static core::Result<std::shared_ptr<const ClientTLSContext>> New(ClientTLSConfig config);
  ~ClientTLSContext();
  ssl_ctx_st* Native() const noexcept { return ctx_; }
  const ClientTLSConfig& Config() const noexcept { return config_; }

 private:
  ClientTLSContext() = default;
  ClientTLSConfig config_;
  ssl_ctx_st* ctx_ = nullptr;
};
using ClientTLSContextPtr = std::shared_ptr<const ClientTLSContext>;

// A TLS session over `inner`. The handshake runs on the first read or write, or on
// Handshake(); its failure is the error of that operation.
class TLSConn : public Conn {
 public:
  virtual asio::awaitable<ErrorCode> Handshake() = 0;
  // The error text of the last failed handshake ("tls: no certificates configured"...).
  virtual std::string LastError() const = 0;
};

std::unique_ptr<TLSConn> NewTLSServerConn(ConnPtr inner, ServerTLSContextPtr ctx);
// The same over a stream whose first bytes `ahead` were read already (the TCP router's peek at
// the ClientHello): the session takes them as its first input.
std::unique_ptr<TLSConn> NewTLSServerConn(ConnPtr inner, ServerTLSContextPtr ctx, std::string_view ahead);
// `server_name` is sent as SNI (not for IP addresses) and checked against the certificate
// unless the configuration skips verification.
std::unique_ptr<TLSConn> NewTLSClientConn(ConnPtr inner, ClientTLSContextPtr ctx, std::string server_name);

struct SessionDeleter {
  void operator()(ssl_st* session) const noexcept;
};
using SessionPtr = std::unique_ptr<ssl_st, SessionDeleter>;

// A client session of `ctx`, named as NewTLSClientConn names its own, for a caller that runs
// OpenSSL over a transport of its own (SSL_set_fd). It holds its context's settings alive.
SessionPtr NewClientSession(const ClientTLSContext& ctx, const std::string& server_name);
// Why the last call on `session` failed, for a caller of NewClientSession: the verification
// result when the peer's certificate was refused ("certificate verify failed: unable to get
// local issuer certificate"), else this thread's OpenSSL errors (taken off its queue).
std::string SessionError(const ssl_st* session);

// The IANA number of a cipher suite name, or 0 when unknown.
uint16_t CipherSuiteID(std::string_view iana_name) noexcept;
// The IANA name of a negotiated suite number, empty when unknown.
std::string_view CipherSuiteName(uint16_t id) noexcept;

}  // namespace platform::http

// Client: an ACME (RFC 8555) client. It reads the directory, keeps a pool of nonces (a
// "badNonce" answer is retried with a fresh one), registers or looks up the account of its
// account key, and obtains certificates: an order for the names, one authorisation per name
// answered through the challenge providers it was given (HTTP-01, TLS-ALPN-01, DNS-01),
// finalisation with a certificate request, and the download of the chain. It also renews and
// revokes certificates.
//
//   auto client = Client::New({.directory_url = url, .user_agent = "me/1"}, account_key, "");
//   auto reg = (*client)->Register("admin@example.com", /*terms_agreed=*/true);
//   (*client)->SetHTTP01Provider(http_solver);
//   auto cert = (*client)->Obtain({.domains = {"a.example.com"}, .bundle = true});
//
// Calls block the calling thread; a Client may be used by several threads at once (each call
// is a sequence of exchanges over one HTTP client that runs on a loop of its own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/acmeclient/crypto.h"
#include "platform/acmeclient/jws.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace platform::acmeclient {

// The account object of RFC 8555 section 7.1.2 as the server returned it.
struct AccountObject {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  std::string ExternalAccountBinding;  // raw JSON; empty when absent
  bool operator==(const AccountObject&) const = default;
};

// A registered account: its object and its URL (the "kid" of signed requests).
struct Registration {
  AccountObject Body;
  std::string URI;
  bool operator==(const Registration&) const = default;
};

// Answers challenges of one type: Present makes the proof available, CleanUp removes it. Both
// run in the thread that called Obtain or Renew.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  virtual core::Status Present(const std::string& domain, const std::string& token,
                               const std::string& key_authorization) = 0;
  virtual core::Status CleanUp(const std::string& domain, const std::string& token,
                               const std::string& key_authorization) = 0;
  // How long the proof may take to become visible and how often to look (DNS propagation).
  virtual std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Timeout() const {
    return {std::chrono::seconds(60), std::chrono::seconds(2)};
  }
};

// Tells whether the TXT record `value` at `fqdn` can be seen; replaces the propagation check.
using PreCheckFunc = std::function<core::Result<bool>(const std::string& fqdn, const std::string& value)>;

struct DNS01Options {
  // Recursive name servers ("host" or "host:port") for the propagation check; empty: those of
  // /etc/resolv.conf.
  std::vector<std::string> nameservers;
  // Set: used instead of querying the name servers.
  PreCheckFunc precheck;
};

struct Options {
  std::string directory_url;
  std::string user_agent;
  http::ClientOptions http = {};
  // The type of the keys made for certificates when none is given.
  KeyType certificate_key_type = KeyType::kRSA2048;
  // How long finalisation may take until the certificate is issued.
  std::chrono::nanoseconds certificate_timeout = std::chrono::seconds(30);
  // Limit of each HTTP exchange.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

// The endpoints of the directory (RFC 8555 section 7.1.1).
struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  std::string RevokeCert;
  std::string KeyChange;
  std::string TermsOfService;
};

struct ObtainRequest {
  std::vector<std::string> domains;            // the first is the common name
  bool bundle = true;                          // keep the issuer chain after the leaf
  std::optional<PrivateKey> private_key = {};  // none: a new key of the certificate key type
  bool must_staple = false;
};

struct CertificateResource {
  std::string Domain;  // the first name
  std::string CertURL;
  std::string Certificate;        // PEM, leaf first (with the chain when bundled)
  std::string PrivateKey;         // PEM
  std::string IssuerCertificate;  // PEM of the chain after the leaf
  std::string CSR;                // DER
};

// An error answer of the server (RFC 7807 problem document).
struct Problem {
  std::string Type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string Detail;
  int Status = 0;
};

class Client {
 public:
  // Reads the directory. `account_url` is the account's URL when known (requests are then
  // signed with it as "kid"); empty: requests carry the public key (new accounts, look-ups and
  // revocation by certificate key).
  static core::Result<std::unique_ptr<Client>> New(Options options, PrivateKey account_key, std::string account_url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Directory& GetDirectory() const noexcept { return directory_; }
  const Signer& AccountSigner() const noexcept { return signer_; }
  std::string AccountURL() const;

  // Creates the account of the key (or finds it: a server answers an existing key with its
  // account) and uses its URL from then on.
  core::Result<Registration> Register(const std::string& email, bool terms_of_service_agreed);
  // The existing account of the key, without creating one.
  core::Result<Registration> ResolveAccountByKey();

  void SetHTTP01Provider(std::shared_ptr<ChallengeProvider> provider);
  void SetTLSALPN01Provider(std::shared_ptr<ChallengeProvider> provider);
  void SetDNS01Provider(std::shared_ptr<ChallengeProvider> provider, DNS01Options options = {});

  core::Result<CertificateResource> Obtain(const ObtainRequest& request);
  // A new certificate for the names of `certificate_pem` (`main_domain` first), with its key.
  core::Result<CertificateResource> Renew(const std::string& certificate_pem, const std::string& key_pem,
                                          const std::string& main_domain, bool bundle, bool must_staple);
  // Revokes the first certificate of `certificate_pem`, signed with the account key (as "kid"
  // when the account URL is known, else with the embedded public key).
  core::Status Revoke(const std::string& certificate_pem);

  // The exchange machinery, private to client.cpp.
  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl, Signer signer);
  std::unique_ptr<Impl> impl_;
  Signer signer_;
  Directory directory_;
};

// The DNS-01 record of a domain and key authorisation: "_acme-challenge.<domain>." (a leading
// "*." dropped) and base64url(SHA-256(key authorisation)).
std::pair<std::string, std::string> DNS01Record(const std::string& domain, const std::string& key_authorization);

}  // namespace platform::acmeclient

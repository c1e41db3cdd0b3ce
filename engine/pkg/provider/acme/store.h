// The records and stores every ACME resolver works with: the account and the certificates it
// holds (Store, keyed by resolver name), and the pending challenges (ChallengeStore) that the
// challenge solvers write and the HTTP handler and TLS handshakes read.
//
//   LocalChallengeStore challenges;             // resolver and answers in one process
//   challenges.SetHTTPChallengeToken("tok", "a.example.com", "tok.thumb");
//   auto ka = challenges.GetHTTPChallengeToken("tok", "a.example.com");
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/provider/acme/account.h"
#include "engine/pkg/types/domains.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace engine::provider::acme {

// One certificate held by a resolver, also the form of TLS-ALPN-01 challenge certificates.
struct Certificate {
  types::Domain Domain{};
  std::string Certificate{};  // PEM chain, leaf first
  std::string Key{};          // PEM private key
  bool operator==(const struct Certificate&) const = default;
};

// A certificate and the TLS store it goes to.
struct CertAndStore {
  struct Certificate Certificate {};
  std::string Store{};
  bool operator==(const CertAndStore&) const = default;
};

// JSON of CertAndStore: {"domain":{"main","sans"},"certificate","key","Store"}, bytes as
// standard base64.
std::string ToJSON(const CertAndStore& c);
platform::core::Result<CertAndStore> CertAndStoreFromJSON(std::string_view text);

// A certificate's domain as the stored certificates write it: {"main", "sans"}, each member
// only when set; reading passes over members of another type.
json::object DomainJSON(const types::Domain& d);
types::Domain DomainFromJSON(const json::object& o);

class Store {
 public:
  virtual ~Store() = default;
  virtual platform::core::Result<std::optional<Account>> GetAccount(const std::string& resolver) = 0;
  virtual platform::core::Result<std::vector<CertAndStore>> GetCertificates(const std::string& resolver) = 0;
  virtual platform::core::Status SaveAccount(const std::string& resolver, const Account& account) = 0;
  // Always called with the resolver's whole list.
  virtual platform::core::Status SaveCertificates(const std::string& resolver,
                                                  const std::vector<CertAndStore>& certificates) = 0;
};

class ChallengeStore {
 public:
  virtual ~ChallengeStore() = default;
  virtual platform::core::Status AddTLSChallenge(const std::string& domain, const Certificate& cert) = 0;
  virtual platform::core::Result<std::string> GetHTTPChallengeToken(const std::string& token,
                                                                    const std::string& domain) = 0;
  virtual platform::core::Result<std::optional<Certificate>> GetTLSChallenge(const std::string& domain) = 0;
  virtual platform::core::Status RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) = 0;
  virtual platform::core::Status RemoveTLSChallenge(const std::string& domain) = 0;
  virtual platform::core::Status SetHTTPChallengeToken(const std::string& token, const std::string& domain,
                                                       const std::string& key_authorization) = 0;
};

// The pending challenges: what a challenge store holds and what travels to proxies.
struct StoredChallengeData {
  // token -> domain -> key authorisation
  std::optional<std::map<std::string, std::map<std::string, std::string>>> HTTPChallenges{};
  // domain -> challenge certificate
  std::optional<std::map<std::string, Certificate>> TLSChallenges{};
  bool operator==(const StoredChallengeData&) const = default;
};
// {"HTTPChallenges": {token: {domain: base64}}, "TLSChallenges": {domain: Certificate}}, an
// absent map as null.
std::string ToJSON(const StoredChallengeData& data);
platform::core::Result<StoredChallengeData> StoredChallengeDataFromJSON(std::string_view text);

// The "cannot find challenge" error of a read of an unknown token.
platform::core::Error MissingChallengeError(const std::string& token, const std::string& domain);

// A challenge store for one process that both obtains certificates and answers challenges;
// safe for concurrent use (reads share a lock).
class LocalChallengeStore : public ChallengeStore {
 public:
  platform::core::Status AddTLSChallenge(const std::string& domain, const Certificate& cert) override;
  platform::core::Result<std::string> GetHTTPChallengeToken(const std::string& token,
                                                            const std::string& domain) override;
  platform::core::Result<std::optional<Certificate>> GetTLSChallenge(const std::string& domain) override;
  platform::core::Status RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) override;
  platform::core::Status RemoveTLSChallenge(const std::string& domain) override;
  platform::core::Status SetHTTPChallengeToken(const std::string& token, const std::string& domain,
                                               const std::string& key_authorization) override;
  StoredChallengeData Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> http_;
  std::map<std::string, Certificate> tls_;
};

// A Store kept in memory: what the engine alone (without a cluster) uses, and tests.
class MemoryStore : public Store {
 public:
  platform::core::Result<std::optional<Account>> GetAccount(const std::string& resolver) override;
  platform::core::Result<std::vector<CertAndStore>> GetCertificates(const std::string& resolver) override;
  platform::core::Status SaveAccount(const std::string& resolver, const Account& account) override;
  platform::core::Status SaveCertificates(const std::string& resolver,
                                          const std::vector<CertAndStore>& certificates) override;

 private:
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::vector<CertAndStore>> certificates_;
};

}  // namespace engine::provider::acme

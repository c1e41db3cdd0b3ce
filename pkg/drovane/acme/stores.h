// The resolvers' stores in the cluster.
//
// Store: accounts and certificates of the resolvers over the cluster ACME store, each
// certificate stamped with its resolver's CA server.
// ProviderChallengeStore: the controller's challenge store; every change is propagated whole to
// the ingress proxies as the service "acmechallenges-ingress" and a write returns once a
// propagation that holds it has been scheduled and seen completed.
// ServerChallengeStore: an ingress proxy's challenge store, read-only for the resolvers and
// replaced whole by the proxy's task of that service.
//
//   ProviderChallengeStore challenges(services, logger);
//   challenges.SetHTTPChallengeToken("tok", "a.example.com", "tok.thumb");   // propagates
//   server.ApplyChallenges(data.HTTPChallenges, data.TLSChallenges);         // on a proxy
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/acme/store.h"
#include "pkg/acme/manager.h"
#include "pkg/service/propagate/controllers.h"

namespace ombrix::drovane::acme {

namespace resolver = engine::provider::acme;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// What the resolver Store needs of the cluster ACME Manager.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status AddAccount(const Context& ctx, const std::string& resolver, const resolver::Account& account) = 0;
  virtual Result<std::optional<resolver::Account>> GetAccount(const Context& ctx,
                                                              const ombrix::acme::GetAccountOpts& o) = 0;
  virtual Result<std::vector<ombrix::acme::Certificate>> GetCertificates(const Context& ctx,
                                                                         const ombrix::acme::GetCertificateOpts& o) = 0;
  virtual Status UpdateCertificates(const Context& ctx, const std::string& resolver,
                                    std::vector<ombrix::acme::Certificate> certificates) = 0;
};

// The cluster Manager behind that interface.
class ClusterManager : public Manager {
 public:
  explicit ClusterManager(std::shared_ptr<ombrix::acme::Manager> m) : m_(std::move(m)) {}
  Status AddAccount(const Context& ctx, const std::string& r, const resolver::Account& a) override {
    return m_->AddAccount(ctx, r, a);
  }
  Result<std::optional<resolver::Account>> GetAccount(const Context& ctx,
                                                      const ombrix::acme::GetAccountOpts& o) override {
    return m_->GetAccount(ctx, o);
  }
  Result<std::vector<ombrix::acme::Certificate>> GetCertificates(const Context& ctx,
                                                                 const ombrix::acme::GetCertificateOpts& o) override {
    return m_->GetCertificates(ctx, o);
  }
  Status UpdateCertificates(const Context& ctx, const std::string& r,
                            std::vector<ombrix::acme::Certificate> c) override {
    return m_->UpdateCertificates(ctx, r, std::move(c));
  }

 private:
  std::shared_ptr<ombrix::acme::Manager> m_;
};

class Store : public resolver::Store {
 public:
  Store(std::shared_ptr<Manager> acme, engine::types::Map<engine::config::static_::CertificateResolver> resolvers)
      : acme_(std::move(acme)), resolvers_(std::move(resolvers)) {}
  Result<std::optional<resolver::Account>> GetAccount(const std::string& name) override;
  Result<std::vector<resolver::CertAndStore>> GetCertificates(const std::string& name) override;
  Status SaveAccount(const std::string& name, const resolver::Account& account) override;
  Status SaveCertificates(const std::string& name, const std::vector<resolver::CertAndStore>& certificates) override;

 private:
  std::shared_ptr<Manager> acme_;
  engine::types::Map<engine::config::static_::CertificateResolver> resolvers_;
};

// The challenge service as the propagation layer schedules it: named "acmechallenges-" and the
// role, of the task kind "acmechallenges", with the JSON of the pending challenges as payload,
// placed on the nodes of the role.
struct ChallengeServiceSpec {
  std::string Name;
  std::string Kind;
  std::string Role;
  std::string Payload;
};
inline constexpr std::string_view kChallengeTaskKind = "acmechallenges";
inline constexpr std::string_view kIngressRole = "ingress";
Result<ChallengeServiceSpec> NewChallengeServiceSpec(const resolver::StoredChallengeData& data, std::string_view role);

// What the challenge store needs of the cluster's service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Creates the service or updates it.
  virtual Status Schedule(const Context& ctx, const ChallengeServiceSpec& spec) = 0;
  virtual Status WaitServiceUpdated(const Context& ctx, const std::string& name, std::chrono::nanoseconds poll) = 0;
};

class ProviderChallengeStore : public resolver::ChallengeStore {
 public:
  ProviderChallengeStore(std::shared_ptr<ServiceManager> scheduler, engine::log::Logger logger);
  Status AddTLSChallenge(const std::string& domain, const resolver::Certificate& cert) override;
  Result<std::string> GetHTTPChallengeToken(const std::string& token, const std::string& domain) override;
  Result<std::optional<resolver::Certificate>> GetTLSChallenge(const std::string& domain) override;
  Status RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) override;
  Status RemoveTLSChallenge(const std::string& domain) override;
  Status SetHTTPChallengeToken(const std::string& token, const std::string& domain, const std::string& ka) override;

 private:
  Status propagate(std::uint64_t change);

  std::mutex dataMu_;
  resolver::StoredChallengeData data_;
  bool dirty_ = false;
  std::uint64_t version_ = 0;     // counts changes
  std::uint64_t propagated_ = 0;  // the change count of the last completed propagation
  std::mutex propagateMu_;
  std::shared_ptr<ServiceManager> scheduler_;
  engine::log::Logger logger_;
};

class ServerChallengeStore : public resolver::ChallengeStore, public ::ombrix::service::propagate::ChallengeApplier {
 public:
  void ApplyChallenges(std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
                       std::optional<std::map<std::string, resolver::Certificate>> tls) override;
  Status AddTLSChallenge(const std::string& domain, const resolver::Certificate& cert) override;
  Result<std::string> GetHTTPChallengeToken(const std::string& token, const std::string& domain) override;
  Result<std::optional<resolver::Certificate>> GetTLSChallenge(const std::string& domain) override;
  Status RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) override;
  Status RemoveTLSChallenge(const std::string& domain) override;
  Status SetHTTPChallengeToken(const std::string& token, const std::string& domain, const std::string& ka) override;

 private:
  mutable std::shared_mutex mu_;
  resolver::StoredChallengeData challenges_;
};

}  // namespace ombrix::drovane::acme

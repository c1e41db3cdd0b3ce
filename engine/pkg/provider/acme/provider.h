// Provider: one ACME certificate resolver. On the node that runs the configuration providers it
// loads its account and certificates from a Store, watches every merged dynamic configuration
// for routers whose TLS settings name it, obtains certificates for their domains, renews them 30
// days before they expire (looked at on start and every 24 h), and publishes them as the
// configuration "<resolver>.acme", which carries only TLS certificates. Where challenges are
// answered it serves HTTP-01 tokens (CreateHandler) and TLS-ALPN-01 certificates
// (GetTLSALPNCertificate) from its ChallengeStore.
//
//   auto p = std::make_shared<Provider>(conf, "le", store, challenges);
//   p->SetTLSManager(manager);
//   p->SetConfigListenerChan(std::make_shared<ConfigChan>(0));
//   watcher.AddListener("le", [p](auto& c) { p->ListenConfiguration(c); });
//   p->Init(); p->Provide(messages, pool);
//
// Threads: the certificate watcher, the domain watcher and the renewal ticker are pool tasks;
// each obtain runs in a task of its own. The held certificates are guarded by a lock and read
// as copies; the handler and the TLS-ALPN getter run on the data-plane loops and only read the
// challenge store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/provider/acme/account.h"
#include "engine/pkg/provider/acme/store.h"
#include "engine/pkg/server/chan.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/tls/tls_manager.h"
#include "platform/acmeclient/client.h"
#include "platform/http/handler.h"

namespace engine::provider::acme {

using Configuration = config::static_::ACMEConfiguration;
using ConfigChan = server::Chan<config::dynamic::Configuration>;

// The path prefix of HTTP-01 tokens.
inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";
// How long a certificate may still be valid when it is renewed.
inline constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
inline constexpr auto kRenewInterval = std::chrono::hours(24);

class Provider : public server::Provider, public std::enable_shared_from_this<Provider> {
 public:
  Provider(Configuration configuration, std::string resolver_name, std::shared_ptr<Store> store,
           std::shared_ptr<ChallengeStore> challenge_store);
  ~Provider() override;

  platform::core::Status Init() override;
  platform::core::Status Provide(server::MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "acme"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  // Hands the merged configuration to the domain watcher; waits until it is taken (or the
  // provider's pool ended).
  void ListenConfiguration(const config::dynamic::Configuration& configuration);
  void SetTLSManager(std::shared_ptr<tls::Manager> manager);
  void SetConfigListenerChan(std::shared_ptr<ConfigChan> chan);
  // Settings of the ACME client's HTTP client (trusted roots of a private CA).
  void SetHTTPClientOptions(platform::http::ClientOptions options);

  // Answers GET "/.well-known/acme-challenge/{token}"; everything else goes to `next`.
  platform::http::HandlerPtr CreateHandler(platform::http::HandlerPtr next);
  // The TLS-ALPN-01 certificate pending for `domain`, or none.
  platform::core::Result<tls::TLSCertificate> GetTLSALPNCertificate(const std::string& domain);

  const Configuration& GetConfiguration() const { return configuration_; }
  const std::string& ResolverName() const { return resolverName_; }
  // A copy of the held certificates.
  std::vector<CertAndStore> Certificates() const;
  std::optional<Account> CurrentAccount() const;

  // Domain selection (exposed for tests).
  std::vector<types::Domain> deleteUnnecessaryDomains(const platform::core::Context& ctx,
                                                      const std::vector<types::Domain>& domains) const;
  platform::core::Result<std::vector<std::string>> getValidDomains(const platform::core::Context& ctx,
                                                                   const types::Domain& domain) const;
  std::vector<std::string> getUncheckedDomains(const platform::core::Context& ctx,
                                               const std::vector<std::string>& domains, const std::string& tls_store);
  void removeResolvingDomains(const std::vector<std::string>& domains);
  // Handles one merged configuration as the domain watcher does.
  void handleConfiguration(const platform::core::Context& ctx, const config::dynamic::Configuration& conf);

  // Obtains one certificate for `domain` (into `tls_store`); none when every name is covered.
  platform::core::Result<std::optional<platform::acmeclient::CertificateResource>> resolveCertificate(
      const platform::core::Context& ctx, const types::Domain& domain, const std::string& tls_store);
  // One renewal pass over the held certificates.
  void renewCertificates(const platform::core::Context& ctx);

 private:
  platform::core::Result<std::shared_ptr<platform::acmeclient::Client>> getClient();
  platform::core::Status initAccount();
  void watchCertificate(const platform::core::Context& ctx);
  void watchNewDomains(const platform::core::Context& ctx);
  void resolveDomains(const platform::core::Context& ctx, const std::vector<std::string>& domains,
                      const std::string& tls_store);
  void startObtain(const platform::core::Context& ctx, types::Domain domain, const std::string& tls_store,
                   bool router_logger);
  void refreshCertificates(const std::vector<CertAndStore>& certificates);
  platform::core::Context providerContext(const platform::core::Context& parent) const;

  Configuration configuration_;
  std::string resolverName_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ChallengeStore> challengeStore_;
  platform::http::ClientOptions httpOptions_;

  mutable std::mutex mu_;  // certificates_ and account_
  std::vector<CertAndStore> certificates_;
  std::optional<Account> account_;

  std::mutex clientMutex_;
  std::shared_ptr<platform::acmeclient::Client> client_;

  std::shared_ptr<server::Chan<CertAndStore>> certsChan_;
  server::MessageChan* configurationChan_ = nullptr;
  std::shared_ptr<tls::Manager> tlsManager_;
  std::shared_ptr<ConfigChan> configFromListenerChan_;
  safe::Pool* pool_ = nullptr;

  mutable std::shared_mutex resolvingDomainsMutex_;
  std::set<std::string> resolvingDomains_;

  // Lookups of unknown HTTP-01 tokens that may wait for the token to arrive; beyond them the
  // handler answers 404 at once.
  std::shared_ptr<std::atomic<int>> waitingLookups_ = std::make_shared<std::atomic<int>>(0);
};

// The ACME client's HTTP settings of this process: OMBRIX_ACME_CA_CERTIFICATES names a PEM file
// of extra roots to trust for the CA server (a private or test CA); a file without a
// certificate is logged.
platform::http::ClientOptions ClientOptionsFromEnvironment();

// True when some entry of `existing` (entries may join names with ",") covers `domain`.
bool isDomainAlreadyChecked(const std::string& domain, const std::vector<std::string>& existing);

// The TLS manager's getter of TLS-ALPN-01 certificates for `provider`. It holds the provider
// weakly: the provider holds the manager, and a strong hold both ways would keep both alive.
tls::TLSAlpnGetterFn TLSALPNGetter(const std::shared_ptr<Provider>& provider);

}  // namespace engine::provider::acme

/*
 * Connects the ACME certificate resolvers to the scheduler, the provider aggregator, the TLS
 * manager and the configuration watcher. ChallengeScheduler forwards challenge services to the
 * scheduler. The providers returned by initACMEProviders are meant for addACMEListeners, which
 * feeds them each configuration and reports routers naming a resolver outside that list.
 */
#include "pkg/service/provider/acme.h"

#include <set>

#include "pkg/service/propagate/specs.h"

namespace ombrix::service::provider {

Status ChallengeScheduler::Schedule(const Context& ctx, const drovane::acme::ChallengeServiceSpec& spec) {
  return services_->Schedule(ctx, propagate::NewChallengesSpecFromPayload(spec.Payload, spec.Role));
}

// The cast drops fractions of a millisecond: 1,500,000 ns becomes 1 ms.
Status ChallengeScheduler::WaitServiceUpdated(const Context& ctx, const std::string& name,
                                              std::chrono::nanoseconds poll) {
  return services_->WaitServiceUpdated(ctx, name, std::chrono::duration_cast<std::chrono::milliseconds>(poll));
}

std::vector<std::shared_ptr<resolver::Provider>> initACMEProviders(
    const ::engine::config::static_::Configuration& conf,
    ::engine::provider::aggregator::ProviderAggregator& aggregator,
    const std::shared_ptr<::engine::tls::Manager>& tlsManager, const std::shared_ptr<resolver::Store>& store,
    const std::shared_ptr<resolver::ChallengeStore>& challenges, const platform::http::ClientOptions& http,
    const ::engine::log::Logger& logger) {
  std::vector<std::shared_ptr<resolver::Provider>> out;
  for (const auto& [name, settings] : conf.CertificatesResolvers) {
    if (!settings.ACME) continue;
    auto p = std::make_shared<resolver::Provider>(*settings.ACME, name, store, challenges);
    p->SetHTTPClientOptions(http);
    // A provider the aggregator refuses is logged and left out before it touches the TLS manager.
    // Its name is then also missing from the known resolvers, so routers using it are reported.
    if (auto st = aggregator.AddProvider(p); !st) {
      logger.WithField("providerName", name + ".acme")
          .Errorf("Unable to add ACME provider to the providers list: {}", st.error().What());
      continue;
    }
    p->SetTLSManager(tlsManager);
    if (settings.ACME->TLSChallenge) {
      tlsManager->SetTLSAlpnGetter(resolver::TLSALPNGetter(p));
    }
    p->SetConfigListenerChan(std::make_shared<resolver::ConfigChan>(0));
    out.push_back(std::move(p));
  }
  return out;
}

void addACMEListeners(::engine::server::ConfigurationWatcher& watcher,
                      std::shared_ptr<::engine::tls::Manager> tlsManager,
                      const std::vector<std::shared_ptr<resolver::Provider>>& resolvers, ::engine::log::Logger logger) {
  watcher.AddListener("tls", [tlsManager](const ::engine::config::dynamic::Configuration& c) {
    // Without a TLS section the manager keeps what it has.
    if (!c.TLS) return;
    auto certificates = c.TLS->Certificates;
    tlsManager->UpdateConfigs(platform::core::Context(), c.TLS->Stores, c.TLS->Options, certificates);
  });
  std::set<std::string> known;
  for (const auto& r : resolvers) {
    known.insert(r->ResolverName());
    // The listener holds its own shared pointer, which keeps the provider alive as long as the
    // listener exists.
    watcher.AddListener(r->ResolverName() + ".acme",
                        [r](const ::engine::config::dynamic::Configuration& c) { r->ListenConfiguration(c); });
  }
  // Registered after the loop because the finished set of names is moved into it.
  watcher.AddListener("resolvers",
                      [known = std::move(known), logger](const ::engine::config::dynamic::Configuration& c) {
                        logUnknownResolvers(c, known, logger);
                      });
}

void logUnknownResolvers(const ::engine::config::dynamic::Configuration& conf, const std::set<std::string>& known,
                         const ::engine::log::Logger& logger) {
  if (!conf.HTTP) return;
  for (const auto& [name, router] : conf.HTTP->Routers) {
    // The order matters: the null checks come before the resolver name is read. Routers that name
    // no resolver are skipped too.
    if (!router || !router->TLS || router->TLS->CertResolver.empty() || known.contains(router->TLS->CertResolver)) {
      continue;
    }
    logger.Errorf("the router {} uses a non-existent resolver: {}", name, router->TLS->CertResolver);
  }
}

}  // namespace ombrix::service::provider

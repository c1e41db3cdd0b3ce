// The provider service's certificate resolvers: one ACME resolver per entry of the static
// configuration's certificatesResolvers with an acme record, over the cluster ACME store, with
// the controller's challenge store that propagates pending challenges to the ingress proxies.
// They are providers of the run's aggregator; their certificates come back through the watcher
// as "<resolver>.acme" and travel to the proxies with the rest of the merged configuration.
//
//   auto resolvers = initACMEProviders(engineConfig, aggregator, tlsManager, store, challenges, http, logger);
//   addACMEListeners(watcher, tlsManager, resolvers, logger);   // after the ingress and distributed ones
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/acme/provider.h"
#include "engine/pkg/provider/aggregator/aggregator.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/tls/tls_manager.h"
#include "pkg/drovane/acme/stores.h"
#include "pkg/service/manager.h"
#include "platform/http/client.h"

namespace ombrix::service::provider {

namespace resolver = ::engine::provider::acme;

// What the resolvers need of the controller; without a manager no resolver runs.
struct ACMEOptions {
  std::shared_ptr<drovane::acme::Manager> manager;
  // The ACME client's HTTP settings (the roots of a private CA).
  platform::http::ClientOptions http;
};

// The challenge store's service manager: the "acmechallenges" service over the cluster's.
class ChallengeScheduler final : public drovane::acme::ServiceManager {
 public:
  explicit ChallengeScheduler(std::shared_ptr<Scheduler> services) : services_(std::move(services)) {}
  Status Schedule(const Context& ctx, const drovane::acme::ChallengeServiceSpec& spec) override;
  Status WaitServiceUpdated(const Context& ctx, const std::string& name, std::chrono::nanoseconds poll) override;

 private:
  std::shared_ptr<Scheduler> services_;
};

// Builds and adds (Init through the aggregator) one resolver per ACME entry; a resolver whose
// Init fails is logged and left out. The last one with the TLS challenge answers the TLS
// manager's "acme-tls/1" handshakes.
std::vector<std::shared_ptr<resolver::Provider>> initACMEProviders(
    const ::engine::config::static_::Configuration& conf,
    ::engine::provider::aggregator::ProviderAggregator& aggregator,
    const std::shared_ptr<::engine::tls::Manager>& tlsManager, const std::shared_ptr<resolver::Store>& store,
    const std::shared_ptr<resolver::ChallengeStore>& challenges, const platform::http::ClientOptions& http,
    const ::engine::log::Logger& logger);

// Logs each HTTP router whose TLS settings name a resolver that is not in `known`.
void logUnknownResolvers(const ::engine::config::dynamic::Configuration& conf, const std::set<std::string>& known,
                         const ::engine::log::Logger& logger);

// The listeners of the resolvers, in this order: the TLS manager takes the merged TLS section
// (so a resolver sees the certificates of the configuration it is handed), each resolver takes
// the configuration, and routers that name a resolver that does not run are logged.
void addACMEListeners(::engine::server::ConfigurationWatcher& watcher,
                      std::shared_ptr<::engine::tls::Manager> tlsManager,
                      const std::vector<std::shared_ptr<resolver::Provider>>& resolvers, ::engine::log::Logger logger);

}  // namespace ombrix::service::provider

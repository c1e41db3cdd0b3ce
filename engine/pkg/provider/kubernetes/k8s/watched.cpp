/*
 * Starts informers, waits for their caches, and answers single-object look-ups from them.
 * StartInformers replaces the set started earlier and then blocks in WaitForCacheSync. The
 * look-ups for services, endpoints and secrets share CoreLookup, which checks the namespace before
 * choosing a factory. NewProviderSetup comes earlier in a provider's life and joins the parsed
 * label selector with the connection settings.
 */
#include "engine/pkg/provider/kubernetes/k8s/watched.h"

#include <fmt/format.h>

#include "engine/pkg/log/log.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

platform::core::Status WaitForCacheSync(const std::vector<std::pair<std::string, InformerFactory*>>& factories,
                                        const platform::core::Context& stop, std::chrono::nanoseconds report) {
  using Clock = std::chrono::steady_clock;
  // Informers are awaited one after another, so the total wait is that of the slowest, not the
  // sum, as StartInformers has started them all beforehand.
  for (const auto& [ns, factory] : factories) {
    for (const auto& inf : factory->Started()) {
      auto next_report = Clock::now() + report;
      while (!inf->HasSynced() && !stop.Done()) {
        // Polls every 100 ms, waking early when `stop` fires.
        stop.WaitFor(std::chrono::milliseconds(100));
        if (Clock::now() < next_report) continue;
        // Moved on even when there is no error to log, so the next look at the error is a full
        // `report` away.
        next_report = Clock::now() + report;
        if (auto last = inf->LastListError()) {
          log::Warnf("Waiting for controller caches to sync {} in namespace {:?}: {} ({})", inf->TypeName(), ns,
                     last->What(), ReasonOf(*last));
        }
      }
      // The loop above ends on either condition. An informer that has synced counts as done even
      // if `stop` fired at the same moment.
      if (inf->HasSynced()) continue;
      std::string text =
          fmt::format("timed out waiting for controller caches to sync {} in namespace {:?}", inf->TypeName(), ns);
      if (auto last = inf->LastListError()) {
        // The server's error is handed on as well as printed, so it is not reduced to text.
        return Failure(Error(fmt::format("{}: {} ({})", text, last->What(), ReasonOf(*last)), *last));
      }
      return Failure(Error(text));
    }
  }
  return platform::core::Ok();
}

platform::core::Status StartInformers(const std::vector<std::pair<std::string, InformerFactory*>>& factories,
                                      const platform::core::Context& stop, platform::core::CancelFunc& stop_informers) {
  if (stop_informers) stop_informers();
  auto [informers_ctx, cancel] = platform::core::WithCancel(stop);
  // Stored before the start and the wait, so the caller can stop the new set even when the wait
  // fails.
  stop_informers = cancel;
  for (const auto& [ns, factory] : factories) factory->Start(informers_ctx);
  return WaitForCacheSync(factories, stop);
}

namespace {

template <typename T, typename ListerOf>
platform::core::Result<Lookup<T>> CoreLookup(const WatchedNamespaces& watched, std::string_view kind,
                                             const std::string& ns, const std::string& name, ListerOf lister_of) {
  // Must precede the call of `lister_of`: factories.at() throws for a key that is not in the map,
  // and an unwatched namespace has none. Passing a callable instead of a lister puts that access
  // after the check.
  if (!watched.Contains(ns)) {
    return Failf("failed to get {} {}/{}: namespace is not within watched namespaces", kind, ns, name);
  }
  return LookupOf(lister_of().Namespace(ns).Get(name));
}

}  // namespace

platform::core::Result<Lookup<Service>> GetService(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                   const std::string& ns, const std::string& name) {
  // When all namespaces are watched, the factory key is "" while the lister is still narrowed to
  // `ns`: a look-up of default/web uses the factory under "" and then Namespace("default").
  return CoreLookup<Service>(watched, "service", ns, name,
                             [&] { return factories.at(watched.FactoryKey(ns))->ServiceLister(); });
}

platform::core::Result<Lookup<Endpoints>> GetEndpoints(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                       const std::string& ns, const std::string& name) {
  return CoreLookup<Endpoints>(watched, "endpoints", ns, name,
                               [&] { return factories.at(watched.FactoryKey(ns))->EndpointsLister(); });
}

platform::core::Result<Lookup<Secret>> GetSecret(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                 const std::string& ns, const std::string& name) {
  return CoreLookup<Secret>(watched, "secret", ns, name,
                            [&] { return factories.at(watched.FactoryKey(ns))->SecretLister(); });
}

platform::core::Result<ProviderSetup> NewProviderSetup(std::string_view what, const std::string& label_selector,
                                                       const std::string& endpoint, const std::string& token,
                                                       const std::string& ca_file) {
  auto selector = ParseSelector(label_selector);
  // Reports the whole selector text in place of the parser's own message.
  if (!selector) return Failf("invalid {}: {:?}", what, label_selector);
  // Logs the parsed form, sorted by key, which may differ from the configured text.
  log::Infof("{} is: {:?}", what, selector->String());
  auto cfg = ProviderConnection(endpoint, token, ca_file);
  if (!cfg) return Failure(cfg.error());
  return ProviderSetup{std::move(*selector), std::move(*cfg)};
}

}  // namespace engine::provider::kubernetes::k8s

// ProviderAggregator: the one provider the configuration watcher runs. It holds the providers of
// the static configuration's provider sections (in a fixed order) and those its owner adds, and
// starts them all on the watcher's queue and pool: the file provider first, on the caller's own
// task (so its first configuration is in the queue before any other provider starts), then
// every other provider on a task of its own, in the order added.
//
//   aggregator::ProviderAggregator agg(*static_cfg.Providers);
//   if (auto st = agg.AddProvider(std::make_shared<drovane::Provider>(static_cfg)); !st) log(st);
//   ConfigurationWatcher watcher(pool, std::make_shared<ProviderAggregator>(std::move(agg)), ...);
//
// The providers' launch tasks belong to the pool: stopping the pool waits until every
// provider's Provide has returned, so no provider of a stopped run still sends when the next
// run starts. Providers are added on the owner's task before the aggregator is started; after
// that the lists are only read.
#pragma once

#include <memory>
#include <vector>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/provider/provider.h"

namespace engine::provider::aggregator {

class ProviderAggregator final : public provider::Provider {
 public:
  // NewProviderAggregator: adds, through quietAddProvider, the provider of each section present,
  // in the order file, docker, marathon, rest, kubernetesIngress, kubernetesCRD, rancher,
  // consulCatalog, consul, etcd, zooKeeper, redis.
  explicit ProviderAggregator(const config::static_::Providers& conf);
  ProviderAggregator() = default;

  // Calls the provider's Init; on failure returns the error unchanged and leaves the provider
  // out. A file provider replaces any file provider added before.
  platform::core::Status AddProvider(std::shared_ptr<provider::Provider> p);

  platform::core::Status Init() override { return platform::core::Ok(); }
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "aggregator.ProviderAggregator"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

  // What was added, for the owner's checks.
  const std::shared_ptr<provider::Provider>& FileProvider() const { return fileProvider_; }
  const std::vector<std::shared_ptr<provider::Provider>>& Providers() const { return providers_; }

 private:
  void quietAddProvider(std::shared_ptr<provider::Provider> p);
  static void launchProvider(MessageChan& out, safe::Pool& pool, const std::shared_ptr<provider::Provider>& p);

  std::shared_ptr<provider::Provider> fileProvider_;
  std::vector<std::shared_ptr<provider::Provider>> providers_;
};

}  // namespace engine::provider::aggregator

/*
 * Turns the provider sections of the static configuration into running providers. The constructor
 * walks a table of factories and adds what they build, logging an Init failure and carrying on,
 * while a direct call of AddProvider hands that failure to its caller. Adding sorts a provider
 * into the single file slot or the list, and Provide later launches the slot inline and the list
 * on pool tasks. Once launching begins, failures are only logged, so one broken provider does not
 * stop the rest.
 */
#include "engine/pkg/provider/aggregator/aggregator.h"

#include <functional>
#include <optional>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/consulcatalog/consulcatalog.h"
#include "engine/pkg/provider/docker/docker.h"
#include "engine/pkg/provider/file/file.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"
#include "engine/pkg/provider/kubernetes/ingress/kubernetes.h"
#include "engine/pkg/provider/kv/consul/consul.h"
#include "engine/pkg/provider/kv/etcd/etcd.h"
#include "engine/pkg/provider/kv/redis/redis.h"
#include "engine/pkg/provider/kv/zk/zk.h"
#include "engine/pkg/provider/marathon/marathon.h"
#include "engine/pkg/provider/rancher/rancher.h"
#include "engine/pkg/provider/rest/rest.h"

namespace engine::provider::aggregator {

namespace static_ = config::static_;

namespace {

using factory = std::function<std::shared_ptr<provider::Provider>(const static_::Providers&)>;

// The provider sections in the order they are started; a new kind replaces its line.
const std::vector<factory>& sectionFactories() {
  // Built once, on the first call, and constant from then on. A factory returns nullptr when its
  // section is absent. The position of an entry decides the place of its provider in providers_,
  // and so the order in which the launch tasks are handed to the pool.
  static const std::vector<factory> factories = {
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.File ? std::make_shared<file::Provider>(*p.File) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Docker ? std::make_shared<docker::Provider>(*p.Docker) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Marathon ? std::make_shared<marathon::Provider>(*p.Marathon) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Rest ? std::make_shared<rest::Provider>(*p.Rest) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.KubernetesIngress ? std::make_shared<kubernetes::ingress::Provider>(*p.KubernetesIngress) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.KubernetesCRD ? std::make_shared<kubernetes::crd::Provider>(*p.KubernetesCRD) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Rancher ? std::make_shared<rancher::Provider>(*p.Rancher) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.ConsulCatalog ? std::make_shared<consulcatalog::Provider>(*p.ConsulCatalog) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Consul ? std::make_shared<kv::consul::Provider>(*p.Consul) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Etcd ? std::make_shared<kv::etcd::Provider>(*p.Etcd) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.ZooKeeper ? std::make_shared<kv::zk::Provider>(*p.ZooKeeper) : nullptr;
      },
      [](const static_::Providers& p) -> std::shared_ptr<provider::Provider> {
        return p.Redis ? std::make_shared<kv::redis::Provider>(*p.Redis) : nullptr;
      },
  };
  return factories;
}

}  // namespace

ProviderAggregator::ProviderAggregator(const static_::Providers& conf) {
  for (const auto& make : sectionFactories()) {
    // Absent sections are dropped here because quietAddProvider calls TypeName on the pointer
    // straight away.
    if (auto p = make(conf)) quietAddProvider(std::move(p));
  }
}

platform::core::Status ProviderAggregator::AddProvider(std::shared_ptr<provider::Provider> p) {
  // Init runs before anything is stored, so a file provider that fails here does not displace one
  // added earlier.
  if (auto st = p->Init(); !st) return st;
  // The runtime type decides the slot, so a file provider is recognised whether it came from a
  // section or from the owner.
  if (dynamic_cast<file::Provider*>(p.get()) != nullptr) {
    fileProvider_ = std::move(p);
  } else {
    providers_.push_back(std::move(p));
  }
  return platform::core::Ok();
}

void ProviderAggregator::quietAddProvider(std::shared_ptr<provider::Provider> p) {
  // The name is taken first because p is empty once it has been moved into AddProvider, and the
  // error line still needs it.
  const std::string type = p->TypeName();
  if (auto st = AddProvider(std::move(p)); !st) {
    log::Errorf("Error while initializing provider {}: {}", type, st.error().What());
  }
}

platform::core::Status ProviderAggregator::Provide(MessageChan& out, safe::Pool& pool) {
  // Runs to its end on the caller's task, so the tasks below are not created until the file
  // provider's Provide returns.
  if (fileProvider_) launchProvider(out, pool, fileProvider_);
  for (const auto& p : providers_) {
    // The task holds its own copy of the shared pointer, which keeps the provider alive, but out
    // and pool are held by reference and must outlive it.
    pool.GoCtx([&out, &pool, p](const platform::core::Context&) { launchProvider(out, pool, p); });
  }
  return platform::core::Ok();
}

// Static, so the launch tasks depend on no member of the aggregator.
void ProviderAggregator::launchProvider(MessageChan& out, safe::Pool& pool,
                                        const std::shared_ptr<provider::Provider>& p) {
  const std::string type = p->TypeName();
  std::string settings;
  // Settings serve the log line alone: if they cannot be serialised the text stays empty and the
  // provider is started all the same.
  if (auto json = p->SettingsJSON()) {
    settings = std::move(*json);
  } else {
    log::Debugf("Cannot marshal the provider configuration {}: {}", type, json.error().What());
  }
  log::Infof("Starting provider {} {}", type, settings);
  if (auto st = p->Provide(out, pool); !st) log::Errorf("Cannot start the provider {}: {}", type, st.error().What());
}

}  // namespace engine::provider::aggregator

// What the Kubernetes providers' clients share around their informers: single-object look-ups
// from a lister (the core kinds' in the watched namespaces), the set of watched namespaces, the
// start of a watch's informers and the wait for their caches, and the connection with the
// provider's label selector.
//
//   namespaces_.Set(configured);                       // none: all namespaces
//   for (const auto& ns : namespaces_.List()) ...      // one informer factory each
//   if (auto st = k8s::StartInformers(factories, stop, stopInformers_); !st) return ...;
//   return k8s::GetSecret(namespaces_, coreFactories_, ns, name);
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "engine/pkg/provider/kubernetes/k8s/selector.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::provider::kubernetes::k8s {

template <typename T>
using Ptr = std::shared_ptr<const T>;

// An object of a single-object look-up: the object (null when missing) and the exists flag.
template <typename T>
struct Lookup {
  Ptr<T> Object;
  bool Exists = false;
};

// A lister's answer as a look-up: "not found" is no error, only a missing object.
template <typename T>
platform::core::Result<Lookup<T>> LookupOf(const platform::core::Result<Ptr<T>>& got) {
  if (!got) {
    if (IsNotFound(got.error())) return Lookup<T>{};
    return platform::core::Failure(got.error());
  }
  return Lookup<T>{*got, true};
}

// The namespaces a watch covers: the configured ones, or every namespace (one factory under
// the key "") when none is configured.
class WatchedNamespaces {
 public:
  void Set(const std::vector<std::string>& namespaces) {
    all_ = namespaces.empty();
    list_ = all_ ? std::vector<std::string>{""} : namespaces;
  }
  // The factory keys, one per watched namespace ("" alone for all of them).
  const std::vector<std::string>& List() const { return list_; }
  bool Contains(const std::string& ns) const {
    return all_ || std::find(list_.begin(), list_.end(), ns) != list_.end();
  }
  // The key of the factory whose caches hold `ns`.
  std::string FactoryKey(const std::string& ns) const { return all_ ? std::string() : ns; }

 private:
  bool all_ = false;
  std::vector<std::string> list_;
};

// Waits until every started informer of the factories (each with the namespace it watches)
// has synced, with no time limit of its own: a kind that the server refuses keeps it waiting
// (its informer lists again and again), and the server's answer is logged at warning level
// once every `report` meanwhile. When `stop` fires first, fails with the kind, the namespace
// and the server's last answer.
platform::core::Status WaitForCacheSync(const std::vector<std::pair<std::string, InformerFactory*>>& factories,
                                        const platform::core::Context& stop,
                                        std::chrono::nanoseconds report = std::chrono::seconds(30));

// Starts the factories' informers under a context of their own and waits for their caches
// (WaitForCacheSync). A retried watch starts fresh informers: `stop_informers` first stops the
// set it started before, then holds the new set's stop.
platform::core::Status StartInformers(const std::vector<std::pair<std::string, InformerFactory*>>& factories,
                                      const platform::core::Context& stop, platform::core::CancelFunc& stop_informers);

// A watch's core informer factories by factory key, and the single Services, Endpoints and
// Secrets both providers look up in them. A namespace outside the watch fails: "failed to get
// service <ns>/<name>: namespace is not within watched namespaces".
using CoreFactories = std::map<std::string, std::shared_ptr<CoreInformerFactory>>;
platform::core::Result<Lookup<Service>> GetService(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                   const std::string& ns, const std::string& name);
platform::core::Result<Lookup<Endpoints>> GetEndpoints(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                       const std::string& ns, const std::string& name);
platform::core::Result<Lookup<Secret>> GetSecret(const WatchedNamespaces& watched, const CoreFactories& factories,
                                                 const std::string& ns, const std::string& name);

// A provider's connection: its label selector (`what` names it in errors and the log line,
// "label selector" or "ingress label selector") and the REST settings of the endpoint, token
// and CA file.
struct ProviderSetup {
  Selector LabelSelector;
  RESTConfig Config;
};
platform::core::Result<ProviderSetup> NewProviderSetup(std::string_view what, const std::string& label_selector,
                                                       const std::string& endpoint, const std::string& token,
                                                       const std::string& ca_file);

}  // namespace engine::provider::kubernetes::k8s

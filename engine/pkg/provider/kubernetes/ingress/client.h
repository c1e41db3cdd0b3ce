// Client: the Ingress provider's view of the cluster: Ingresses (of the newest API version the
// server serves: networking.k8s.io/v1, else networking.k8s.io/v1beta1, else extensions/v1beta1),
// Services, Endpoints and Secrets from the informer caches of the watched namespaces, and the
// Ingress status update.
//
//   auto client = newK8sClient(labelSelector, endpoint, token, caFile);
//   auto events = (*client)->WatchAll(namespaces, stop);
//   for (const auto& ing : (*client)->GetIngresses()) ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/watch_loop.h"
#include "engine/pkg/provider/kubernetes/k8s/watched.h"

namespace engine::provider::kubernetes::ingress {

template <typename T>
using Ptr = k8s::Ptr<T>;
template <typename T>
using Lookup = k8s::Lookup<T>;

// The configuration build and the status update take this interface as a const reference, so
// another implementation can stand in for the cluster-backed one.
class Client {
 public:
  virtual ~Client() = default;
  // Two outcomes need checking here and in the other lookups. A failed Result means the lookup
  // itself went wrong, while a good Result with Exists false means there is no such object. Object
  // is to be read only after both checks.
  virtual platform::core::Result<Lookup<k8s::Endpoints>> GetEndpoints(const std::string& ns,
                                                                      const std::string& name) const = 0;
  virtual std::vector<Ptr<k8s::Ingress>> GetIngresses() const = 0;
  virtual platform::core::Result<Lookup<k8s::Secret>> GetSecret(const std::string& ns,
                                                                const std::string& name) const = 0;
  virtual platform::core::Result<Lookup<k8s::Service>> GetService(const std::string& ns,
                                                                  const std::string& name) const = 0;
  // Const even though it writes to the cluster, because the configuration build that triggers it
  // holds only a const Client.
  virtual platform::core::Status UpdateIngressStatus(const k8s::Ingress& ing, const std::string& ip,
                                                     const std::string& hostname) const = 0;
  virtual platform::core::Result<std::shared_ptr<k8s::EventQueue>> WatchAll(const std::vector<std::string>& namespaces,
                                                                            const platform::core::Context& stop) = 0;
};

class clientWrapper final : public Client {
 public:
  // The clientset is shared, so the wrapper keeps it alive for as long as it needs it.
  explicit clientWrapper(std::shared_ptr<k8s::Clientset> clientset) : clientset_(std::move(clientset)) {}
  ~clientWrapper() override {
    // stopInformers_ starts out empty, so it is tested first: a wrapper in which it was never set
    // is destroyed without a call.
    if (stopInformers_) stopInformers_();
  }

  platform::core::Result<Lookup<k8s::Endpoints>> GetEndpoints(const std::string& ns,
                                                              const std::string& name) const override;
  std::vector<Ptr<k8s::Ingress>> GetIngresses() const override;
  platform::core::Result<Lookup<k8s::Secret>> GetSecret(const std::string& ns, const std::string& name) const override;
  platform::core::Result<Lookup<k8s::Service>> GetService(const std::string& ns,
                                                          const std::string& name) const override;
  platform::core::Status UpdateIngressStatus(const k8s::Ingress& ing, const std::string& ip,
                                             const std::string& hostname) const override;
  platform::core::Result<std::shared_ptr<k8s::EventQueue>> WatchAll(const std::vector<std::string>& namespaces,
                                                                    const platform::core::Context& stop) override;

  // Only stores the selector. Nothing here applies it to factories that are already built.
  void SetIngressLabelSelector(k8s::Selector selector) { ingressLabelSelector_ = std::move(selector); }
  // The Ingress API version chosen by WatchAll.
  const k8s::GroupVersionResource& IngressVersion() const { return ingressVersion_; }
  // Public, so the owner of a wrapper can change it per instance. The ten minutes convert to
  // nanoseconds implicitly and without loss.
  std::chrono::nanoseconds ResyncPeriod = std::chrono::minutes(10);

 private:
  // FactoryKey maps a namespace to the key its factory is stored under. The at() lookup never
  // inserts, so the factory must already be in factories_ when a getter asks for it. The returned
  // reference points into factories_ and lasts only as long as that entry.
  const std::shared_ptr<k8s::CoreInformerFactory>& Factory(const std::string& ns) const {
    return factories_.at(namespaces_.FactoryKey(ns));
  }

  std::shared_ptr<k8s::Clientset> clientset_;
  k8s::CoreFactories factories_;
  k8s::Selector ingressLabelSelector_;
  k8s::WatchedNamespaces namespaces_;
  platform::core::CancelFunc stopInformers_;
  // Has a starting value, so IngressVersion() returns something usable even before WatchAll has
  // run.
  k8s::GroupVersionResource ingressVersion_ = k8s::kIngressesV1;
};

// Returns the concrete wrapper in a shared_ptr, which lets the watch callbacks each hold a copy
// and keep the client alive while the task runs.
platform::core::Result<std::shared_ptr<clientWrapper>> newK8sClient(const std::string& label_selector,
                                                                    const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& ca_file);

}  // namespace engine::provider::kubernetes::ingress

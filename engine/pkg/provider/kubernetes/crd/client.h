// Client: the custom-resource provider's read-only view of the cluster, answered from the
// informer caches of the watched namespaces; clientWrapper is the implementation over the
// custom-resource and core client sets, with one informer factory pair per namespace.
//
//   auto client = newK8sClient(labelSelector, endpoint, token, caFile);
//   auto events = (*client)->WatchAll(namespaces, stop);   // after the caches synced
//   for (const auto& route : (*client)->GetIngressRoutes()) ...
//
// The list and get operations may be called from any thread once WatchAll returned.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/pkg/provider/kubernetes/crd/drovane/v1alpha1/types.h"
#include "engine/pkg/provider/kubernetes/crd/generated/informers.h"
#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/selector.h"
#include "engine/pkg/provider/kubernetes/k8s/watch_loop.h"
#include "engine/pkg/provider/kubernetes/k8s/watched.h"

namespace engine::provider::kubernetes::crd {

template <typename T>
using Ptr = k8s::Ptr<T>;
template <typename T>
using Lookup = k8s::Lookup<T>;

class Client {
 public:
  virtual ~Client() = default;
  virtual platform::core::Result<Lookup<k8s::Endpoints>> GetEndpoints(const std::string& ns,
                                                                      const std::string& name) const = 0;
  virtual std::vector<Ptr<v1alpha1::IngressRouteTCP>> GetIngressRouteTCPs() const = 0;
  virtual std::vector<Ptr<v1alpha1::IngressRouteUDP>> GetIngressRouteUDPs() const = 0;
  virtual std::vector<Ptr<v1alpha1::IngressRoute>> GetIngressRoutes() const = 0;
  virtual std::vector<Ptr<v1alpha1::Middleware>> GetMiddlewares() const = 0;
  virtual platform::core::Result<Lookup<k8s::Secret>> GetSecret(const std::string& ns,
                                                                const std::string& name) const = 0;
  virtual platform::core::Result<Lookup<k8s::Service>> GetService(const std::string& ns,
                                                                  const std::string& name) const = 0;
  virtual std::vector<Ptr<v1alpha1::TLSOption>> GetTLSOptions() const = 0;
  virtual std::vector<Ptr<v1alpha1::TLSStore>> GetTLSStores() const = 0;
  virtual platform::core::Result<Lookup<v1alpha1::DrovaneService>> GetDrovaneService(const std::string& ns,
                                                                                     const std::string& name) const = 0;
  virtual std::vector<Ptr<v1alpha1::DrovaneService>> GetDrovaneServices() const = 0;
  virtual platform::core::Result<std::shared_ptr<k8s::EventQueue>> WatchAll(const std::vector<std::string>& namespaces,
                                                                            const platform::core::Context& stop) = 0;
};

class clientWrapper final : public Client {
 public:
  clientWrapper(std::shared_ptr<generated::versioned::Clientset> cs_crd, std::shared_ptr<k8s::Clientset> cs_kube)
      : csCrd_(std::move(cs_crd)), csKube_(std::move(cs_kube)) {}
  ~clientWrapper() override {
    if (stopInformers_) stopInformers_();
  }

  platform::core::Result<Lookup<k8s::Endpoints>> GetEndpoints(const std::string& ns,
                                                              const std::string& name) const override;
  std::vector<Ptr<v1alpha1::IngressRouteTCP>> GetIngressRouteTCPs() const override;
  std::vector<Ptr<v1alpha1::IngressRouteUDP>> GetIngressRouteUDPs() const override;
  std::vector<Ptr<v1alpha1::IngressRoute>> GetIngressRoutes() const override;
  std::vector<Ptr<v1alpha1::Middleware>> GetMiddlewares() const override;
  platform::core::Result<Lookup<k8s::Secret>> GetSecret(const std::string& ns, const std::string& name) const override;
  platform::core::Result<Lookup<k8s::Service>> GetService(const std::string& ns,
                                                          const std::string& name) const override;
  std::vector<Ptr<v1alpha1::TLSOption>> GetTLSOptions() const override;
  std::vector<Ptr<v1alpha1::TLSStore>> GetTLSStores() const override;
  platform::core::Result<Lookup<v1alpha1::DrovaneService>> GetDrovaneService(const std::string& ns,
                                                                             const std::string& name) const override;
  std::vector<Ptr<v1alpha1::DrovaneService>> GetDrovaneServices() const override;
  // Starts one factory pair per namespace (all namespaces when the list is empty) and waits
  // until every cache has synced or `stop` fires.
  platform::core::Result<std::shared_ptr<k8s::EventQueue>> WatchAll(const std::vector<std::string>& namespaces,
                                                                    const platform::core::Context& stop) override;

  void SetLabelSelector(k8s::Selector selector) { labelSelector_ = std::move(selector); }
  // Resync period of every informer.
  std::chrono::nanoseconds ResyncPeriod = std::chrono::minutes(10);

 private:
  std::shared_ptr<generated::versioned::Clientset> csCrd_;
  std::shared_ptr<k8s::Clientset> csKube_;
  std::map<std::string, std::shared_ptr<generated::externalversions::SharedInformerFactory>> factoriesCrd_;
  k8s::CoreFactories factoriesKube_;
  k8s::Selector labelSelector_;
  k8s::WatchedNamespaces namespaces_;
  platform::core::CancelFunc stopInformers_;
};

platform::core::Result<std::shared_ptr<clientWrapper>> newK8sClient(const std::string& label_selector,
                                                                    const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& ca_file);

}  // namespace engine::provider::kubernetes::crd

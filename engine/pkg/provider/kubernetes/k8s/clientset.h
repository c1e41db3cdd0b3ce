// The core Kubernetes client set and informer factory the providers use: Services, Endpoints,
// Secrets and Ingresses (networking.k8s.io/v1, and the older networking.k8s.io/v1beta1 and
// extensions/v1beta1), the Ingress status update, and the discovery of the server's version
// and of the API versions it serves.
//
//   auto cs = k8s::Clientset::NewForConfig(cfg);
//   k8s::CoreInformerFactory factory(*cs, "default", 10min);
//   factory.Services()->AddEventHandler(h);
//   factory.Start(stop);
//   auto svc = factory.ServiceLister().Namespace("default").Get("web");
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"

namespace engine::provider::kubernetes::k8s {

inline const GroupVersionResource kServicesResource{"", "v1", "services"};
inline const GroupVersionResource kEndpointsResource{"", "v1", "endpoints"};
inline const GroupVersionResource kSecretsResource{"", "v1", "secrets"};
inline const GroupVersionResource kIngressesV1{"networking.k8s.io", "v1", "ingresses"};
inline const GroupVersionResource kIngressesNetworkingV1beta1{"networking.k8s.io", "v1beta1", "ingresses"};
inline const GroupVersionResource kIngressesExtensionsV1beta1{"extensions", "v1beta1", "ingresses"};

class Clientset {
 public:
  // Applies the rate limits to a copy of `cfg` (ApplyRateLimiter), so every client of the set
  // shares one token bucket.
  static platform::core::Result<std::shared_ptr<Clientset>> NewForConfig(RESTConfig cfg);
  explicit Clientset(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)) {}

  ResourceClient Services(const std::string& ns) const;
  ResourceClient Endpoints(const std::string& ns) const;
  ResourceClient Secrets(const std::string& ns) const;
  ResourceClient Ingresses(const std::string& ns, const GroupVersionResource& version = kIngressesV1) const;

  // The "gitVersion" of the server's "/version".
  platform::core::Result<std::string> ServerVersion(const platform::core::Context& ctx = {}) const;
  // Whether the server lists `gvr`'s resource under its group version (a 404 is "no").
  platform::core::Result<bool> ServesResource(const GroupVersionResource& gvr,
                                              const platform::core::Context& ctx = {}) const;

  const std::shared_ptr<RESTClient>& REST() const { return rest_; }

 private:
  std::shared_ptr<RESTClient> rest_;
};

// Informers of the core kinds for one namespace ("" for all).
class CoreInformerFactory : public InformerFactory {
 public:
  CoreInformerFactory(std::shared_ptr<Clientset> cs, std::string ns, std::chrono::nanoseconds resync)
      : InformerFactory(std::move(ns), resync), cs_(std::move(cs)) {}

  std::shared_ptr<SharedIndexInformer> Services();
  std::shared_ptr<SharedIndexInformer> Endpoints();
  std::shared_ptr<SharedIndexInformer> Secrets();
  std::shared_ptr<SharedIndexInformer> Ingresses(const GroupVersionResource& version = kIngressesV1);

  Lister<Service> ServiceLister() { return {Services()->GetIndexer(), "", "services"}; }
  Lister<k8s::Endpoints> EndpointsLister() { return {Endpoints()->GetIndexer(), "", "endpoints"}; }
  Lister<Secret> SecretLister() { return {Secrets()->GetIndexer(), "", "secrets"}; }
  Lister<Ingress> IngressLister(const GroupVersionResource& version = kIngressesV1) {
    return {Ingresses(version)->GetIndexer(), version.Group, "ingresses"};
  }

 private:
  std::shared_ptr<Clientset> cs_;
};

}  // namespace engine::provider::kubernetes::k8s

/*
 * Finds shared informers by resource name and builds informer factories from a list of options.
 * The lookup goes through the same typed accessors that direct callers use. Options are callbacks
 * run on the new factory before the caller receives it.
 */
#include "engine/pkg/provider/kubernetes/crd/generated/informers.h"

namespace engine::provider::kubernetes::crd::generated::externalversions {

platform::core::Result<GenericInformer> SharedInformerFactory::ForResource(const k8s::GroupVersionResource& gvr) {
  auto v = Drovane().V1alpha1();
  if (gvr.Group == v1alpha1::kGroupName && gvr.Version == v1alpha1::kVersion) {
    using Getter = std::function<std::shared_ptr<k8s::SharedIndexInformer>()>;
    // The entries hold callbacks, not informers, so that only the matching kind asks the factory
    // for one.
    const std::vector<std::pair<std::string, Getter>> kinds = {
        {"ingressroutes", [&] { return v.IngressRoutes().Informer(); }},
        {"ingressroutetcps", [&] { return v.IngressRouteTCPs().Informer(); }},
        {"ingressrouteudps", [&] { return v.IngressRouteUDPs().Informer(); }},
        {"middlewares", [&] { return v.Middlewares().Informer(); }},
        {"tlsoptions", [&] { return v.TLSOptions().Informer(); }},
        {"tlsstores", [&] { return v.TLSStores().Informer(); }},
        {"drovaneservices", [&] { return v.DrovaneServices().Informer(); }},
    };
    // The comparison is exact: "ingressroutes" matches, while "IngressRoutes" or the singular form
    // falls through to the error below.
    for (const auto& [resource, get] : kinds) {
      if (gvr.Resource == resource) return GenericInformer{get(), gvr.Group, gvr.Resource};
    }
  }
  return platform::core::Failf("no informer found for {}", gvr.String());
}

SharedInformerOption WithNamespace(std::string ns) {
  return [ns = std::move(ns)](SharedInformerFactory& f) { f.SetNamespace(ns); };
}

std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<versioned::Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<SharedInformerOption>& options) {
  auto f = std::make_shared<SharedInformerFactory>(std::move(client), default_resync);
  // Options run in list order, so of two WithNamespace options the later one wins.
  for (const auto& opt : options) opt(*f);
  return f;
}

}  // namespace engine::provider::kubernetes::crd::generated::externalversions

#include "engine/pkg/provider/kubernetes/crd/client.h"

#include "engine/pkg/log/log.h"

namespace engine::provider::kubernetes::crd {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

Result<std::shared_ptr<clientWrapper>> newK8sClient(const std::string& label_selector, const std::string& endpoint,
                                                    const std::string& token, const std::string& ca_file) {
  auto setup = k8s::NewProviderSetup("label selector", label_selector, endpoint, token, ca_file);
  if (!setup) return Failure(setup.error());
  auto cs_crd = generated::versioned::Clientset::NewForConfig(setup->Config);
  if (!cs_crd) return Failure(cs_crd.error());
  auto cs_kube = k8s::Clientset::NewForConfig(setup->Config);
  if (!cs_kube) return Failure(cs_kube.error());
  auto client = std::make_shared<clientWrapper>(std::move(*cs_crd), std::move(*cs_kube));
  client->SetLabelSelector(std::move(setup->LabelSelector));
  return client;
}

Result<std::shared_ptr<k8s::EventQueue>> clientWrapper::WatchAll(const std::vector<std::string>& namespaces,
                                                                 const Context& stop) {
  auto queue = std::make_shared<k8s::EventQueue>();
  auto selector = labelSelector_;
  // The custom resources count only when selected; UDP routes and the core kinds always wake
  // the loop.
  auto handler = std::make_shared<k8s::FilteringResourceEventHandler>(
      [selector](const k8s::Object& obj) {
        const auto kind = obj.KindName();
        const bool selected_kind = kind == v1alpha1::IngressRoute::kKind || kind == v1alpha1::IngressRouteTCP::kKind ||
                                   kind == v1alpha1::Middleware::kKind || kind == v1alpha1::DrovaneService::kKind ||
                                   kind == v1alpha1::TLSOption::kKind || kind == v1alpha1::TLSStore::kKind;
        return !selected_kind || selector.Matches(obj.Meta().Labels);
      },
      std::make_shared<k8s::QueueEventHandler>(queue));

  factoriesCrd_.clear();
  factoriesKube_.clear();
  namespaces_.Set(namespaces);

  for (const auto& ns : namespaces_.List()) {
    auto crd = generated::externalversions::NewSharedInformerFactoryWithOptions(
        csCrd_, ResyncPeriod, {generated::externalversions::WithNamespace(ns)});
    auto v = crd->Drovane().V1alpha1();
    v.IngressRoutes().Informer()->AddEventHandler(handler);
    v.Middlewares().Informer()->AddEventHandler(handler);
    v.IngressRouteTCPs().Informer()->AddEventHandler(handler);
    v.IngressRouteUDPs().Informer()->AddEventHandler(handler);
    v.TLSOptions().Informer()->AddEventHandler(handler);
    v.TLSStores().Informer()->AddEventHandler(handler);
    v.DrovaneServices().Informer()->AddEventHandler(handler);
    // Ingresses are not watched here: nothing this provider builds reads them, and a cluster
    // that no longer serves their old API version would keep that informer from ever syncing.
    auto kube = std::make_shared<k8s::CoreInformerFactory>(csKube_, ns, ResyncPeriod);
    kube->Services()->AddEventHandler(handler);
    kube->Endpoints()->AddEventHandler(handler);
    kube->Secrets()->AddEventHandler(handler);
    factoriesCrd_[ns] = crd;
    factoriesKube_[ns] = kube;
  }
  std::vector<std::pair<std::string, k8s::InformerFactory*>> factories;
  for (const auto& ns : namespaces_.List()) {
    factories.emplace_back(ns, factoriesCrd_[ns].get());
    factories.emplace_back(ns, factoriesKube_[ns].get());
  }
  if (auto st = k8s::StartInformers(factories, stop, stopInformers_); !st) return Failure(st.error());
  return queue;
}

namespace {

template <typename T, typename ListerFn>
std::vector<Ptr<T>> ListAll(const std::vector<std::string>& namespaces, const k8s::Selector& selector,
                            std::string_view message, ListerFn lister_for) {
  std::vector<Ptr<T>> out;
  for (const auto& ns : namespaces) {
    auto items = lister_for(ns).Namespace(ns).List(selector);
    if (!items) {
      log::Errorf(fmt::runtime(message), ns, items.error().What());
      continue;
    }
    out.insert(out.end(), items->begin(), items->end());
  }
  return out;
}

}  // namespace

#define OMBRIX_CRD_LIST(METHOD, KIND, SLOT, MESSAGE)                                                            \
  std::vector<Ptr<v1alpha1::KIND>> clientWrapper::METHOD() const {                                              \
    return ListAll<v1alpha1::KIND>(namespaces_.List(), labelSelector_, MESSAGE, [this](const std::string& ns) { \
      return factoriesCrd_.at(ns)->Drovane().V1alpha1().SLOT().Lister();                                        \
    });                                                                                                         \
  }

OMBRIX_CRD_LIST(GetIngressRoutes, IngressRoute, IngressRoutes, "Failed to list ingress routes in namespace {}: {}")
OMBRIX_CRD_LIST(GetIngressRouteTCPs, IngressRouteTCP, IngressRouteTCPs,
                "Failed to list tcp ingress routes in namespace {}: {}")
OMBRIX_CRD_LIST(GetIngressRouteUDPs, IngressRouteUDP, IngressRouteUDPs,
                "Failed to list udp ingress routes in namespace {}: {}")
OMBRIX_CRD_LIST(GetMiddlewares, Middleware, Middlewares, "Failed to list middlewares in namespace {}: {}")
OMBRIX_CRD_LIST(GetDrovaneServices, DrovaneService, DrovaneServices,
                "Failed to list Drovane services in namespace {}: {}")
OMBRIX_CRD_LIST(GetTLSOptions, TLSOption, TLSOptions, "Failed to list tls options in namespace {}: {}")
OMBRIX_CRD_LIST(GetTLSStores, TLSStore, TLSStores, "Failed to list tls stores in namespace {}: {}")
#undef OMBRIX_CRD_LIST

Result<Lookup<k8s::Service>> clientWrapper::GetService(const std::string& ns, const std::string& name) const {
  return k8s::GetService(namespaces_, factoriesKube_, ns, name);
}

Result<Lookup<k8s::Endpoints>> clientWrapper::GetEndpoints(const std::string& ns, const std::string& name) const {
  return k8s::GetEndpoints(namespaces_, factoriesKube_, ns, name);
}

Result<Lookup<k8s::Secret>> clientWrapper::GetSecret(const std::string& ns, const std::string& name) const {
  return k8s::GetSecret(namespaces_, factoriesKube_, ns, name);
}

Result<Lookup<v1alpha1::DrovaneService>> clientWrapper::GetDrovaneService(const std::string& ns,
                                                                          const std::string& name) const {
  if (!namespaces_.Contains(ns))
    return Failf("failed to get service {}/{}: namespace is not within watched namespaces", ns, name);
  return k8s::LookupOf(factoriesCrd_.at(namespaces_.FactoryKey(ns))
                           ->Drovane()
                           .V1alpha1()
                           .DrovaneServices()
                           .Lister()
                           .Namespace(ns)
                           .Get(name));
}

}  // namespace engine::provider::kubernetes::crd

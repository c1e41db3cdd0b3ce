#include "engine/pkg/provider/kubernetes/ingress/client.h"

#include "engine/pkg/log/log.h"

namespace engine::provider::kubernetes::ingress {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

Result<std::shared_ptr<clientWrapper>> newK8sClient(const std::string& label_selector, const std::string& endpoint,
                                                    const std::string& token, const std::string& ca_file) {
  auto selector = k8s::ParseSelector(label_selector);
  if (!selector) return Failf("invalid ingress label selector: {:?}", label_selector);
  log::Infof("ingress label selector is: {:?}", selector->String());
  auto cfg = k8s::ProviderConnection(endpoint, token, ca_file);
  if (!cfg) return Failure(cfg.error());
  auto cs = k8s::Clientset::NewForConfig(*cfg);
  if (!cs) return Failure(cs.error());
  auto client = std::make_shared<clientWrapper>(std::move(*cs));
  client->SetIngressLabelSelector(std::move(*selector));
  return client;
}

Result<std::shared_ptr<k8s::EventQueue>> clientWrapper::WatchAll(const std::vector<std::string>& namespaces,
                                                                 const Context& stop) {
  // The newest Ingress API the cluster serves; the older ones are gone from current clusters,
  // and an informer on an API that is not served would never sync.
  ingressVersion_ = k8s::kIngressesExtensionsV1beta1;
  for (const auto& candidate : {k8s::kIngressesV1, k8s::kIngressesNetworkingV1beta1}) {
    auto served = clientset_->ServesResource(candidate, stop);
    if (!served) return Failure(Error::Wrap("failed to discover the Ingress API", served.error()));
    if (*served) {
      ingressVersion_ = candidate;
      break;
    }
  }
  auto queue = std::make_shared<k8s::EventQueue>();
  auto selector = ingressLabelSelector_;
  auto handler = std::make_shared<k8s::FilteringResourceEventHandler>(
      [selector](const k8s::Object& obj) {
        return obj.KindName() != k8s::Ingress::kKind || selector.Matches(obj.Meta().Labels);
      },
      std::make_shared<k8s::QueueEventHandler>(queue));
  factories_.clear();
  watchedNamespaces_ = namespaces;
  isNamespaceAll_ = namespaces.empty();
  if (isNamespaceAll_) watchedNamespaces_ = {""};
  for (const auto& ns : watchedNamespaces_) {
    auto f = std::make_shared<k8s::CoreInformerFactory>(clientset_, ns, ResyncPeriod);
    f->Ingresses(ingressVersion_)->AddEventHandler(handler);
    f->Services()->AddEventHandler(handler);
    f->Endpoints()->AddEventHandler(handler);
    f->Secrets()->AddEventHandler(handler);
    factories_[ns] = f;
  }
  // A retried watch starts fresh informers: the previous set stops with its own context.
  if (stopInformers_) stopInformers_();
  auto [informers_ctx, stop_informers] = platform::core::WithCancel(stop);
  stopInformers_ = stop_informers;
  for (const auto& ns : watchedNamespaces_) factories_[ns]->Start(informers_ctx);
  auto [wait_ctx, cancel] = platform::core::WithTimeout(stop, CacheSyncTimeout);
  for (const auto& ns : watchedNamespaces_) {
    for (const auto& inf : factories_[ns]->Started()) {
      while (!inf->HasSynced() && !wait_ctx.Done()) wait_ctx.WaitFor(std::chrono::milliseconds(100));
      if (inf->HasSynced()) continue;
      std::string text =
          fmt::format("timed out waiting for controller caches to sync {} in namespace {:?}", inf->TypeName(), ns);
      if (auto last = inf->LastListError()) {
        return Failure(Error(fmt::format("{}: {} ({})", text, last->What(), k8s::ReasonOf(*last)), *last));
      }
      return Failure(Error(text));
    }
  }
  cancel();
  return queue;
}

bool clientWrapper::IsWatchedNamespace(const std::string& ns) const {
  return isNamespaceAll_ ||
         std::find(watchedNamespaces_.begin(), watchedNamespaces_.end(), ns) != watchedNamespaces_.end();
}

std::vector<Ptr<k8s::Ingress>> clientWrapper::GetIngresses() const {
  std::vector<Ptr<k8s::Ingress>> out;
  for (const auto& ns : watchedNamespaces_) {
    auto items = factories_.at(ns)->IngressLister(ingressVersion_).Namespace(ns).List(ingressLabelSelector_);
    if (!items) {
      log::Errorf("Failed to list ingresses in namespace {}: {}", ns, items.error().What());
      continue;
    }
    out.insert(out.end(), items->begin(), items->end());
  }
  return out;
}

namespace {
template <typename T>
Result<Lookup<T>> GetOne(const Result<Ptr<T>>& got) {
  if (!got) {
    if (k8s::IsNotFound(got.error())) return Lookup<T>{};
    return Failure(got.error());
  }
  return Lookup<T>{*got, true};
}
}  // namespace

Result<Lookup<k8s::Service>> clientWrapper::GetService(const std::string& ns, const std::string& name) const {
  if (!IsWatchedNamespace(ns))
    return Failf("failed to get service {}/{}: namespace is not within watched namespaces", ns, name);
  return GetOne(Factory(ns)->ServiceLister().Namespace(ns).Get(name));
}

Result<Lookup<k8s::Endpoints>> clientWrapper::GetEndpoints(const std::string& ns, const std::string& name) const {
  if (!IsWatchedNamespace(ns))
    return Failf("failed to get endpoints {}/{}: namespace is not within watched namespaces", ns, name);
  return GetOne(Factory(ns)->EndpointsLister().Namespace(ns).Get(name));
}

Result<Lookup<k8s::Secret>> clientWrapper::GetSecret(const std::string& ns, const std::string& name) const {
  if (!IsWatchedNamespace(ns))
    return Failf("failed to get secret {}/{}: namespace is not within watched namespaces", ns, name);
  return GetOne(Factory(ns)->SecretLister().Namespace(ns).Get(name));
}

Status clientWrapper::UpdateIngressStatus(const k8s::Ingress& ing, const std::string& ip,
                                          const std::string& hostname) const {
  const auto& ns = ing.Metadata.Namespace;
  const auto& name = ing.Metadata.Name;
  if (!IsWatchedNamespace(ns))
    return Failf("failed to get ingress {}/{}: namespace is not within watched namespaces", ns, name);
  auto current = Factory(ns)->IngressLister(ingressVersion_).Namespace(ns).Get(name);
  if (!current)
    return Failure(
        Error(fmt::format("failed to get ingress {}/{}: {}", ns, name, current.error().What()), current.error()));
  const auto& lb = (*current)->Status.LoadBalancer.Ingress;
  if (!lb.empty() && lb.front().IP == ip && lb.front().Hostname == hostname) {
    log::Debugf("Skipping status update on ingress {}/{}", ns, name);
    return Ok();
  }
  // The cached object with its resource version: the server refuses the write when the
  // Ingress changed since the cache saw it, and the next rebuild tries again.
  json::value object = (*current)->Raw;
  object.as_object()["status"] = json::object{
      {"loadBalancer", k8s::ToJSON(k8s::LoadBalancerStatus{.Ingress = {{.IP = ip, .Hostname = hostname}}})}};
  auto updated = clientset_->Ingresses(ns, ingressVersion_).UpdateStatus(object);
  if (!updated) {
    return Failure(Error(fmt::format("failed to update ingress status {}/{}: {}", ns, name, updated.error().What()),
                         updated.error()));
  }
  log::Infof("Updated status on ingress {}/{}", ns, name);
  return Ok();
}

}  // namespace engine::provider::kubernetes::ingress

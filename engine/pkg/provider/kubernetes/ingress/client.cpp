/*
 * Gives the Ingress provider its view of the cluster: informer caches for reading and one direct
 * call for writing status. newK8sClient only prepares the connection and the label selector;
 * WatchAll must then succeed before any lookup, since it picks the Ingress API version and creates
 * the per-namespace factories the other methods read. Changes from all watched namespaces meet in
 * the one event queue that WatchAll returns. Reads are answered from the caches, while
 * UpdateIngressStatus compares against the cache and writes to the server.
 */
#include "engine/pkg/provider/kubernetes/ingress/client.h"

#include "engine/pkg/log/log.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::ingress {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

// Any failure in the settings or the client set is returned unchanged. The selector has to be set
// before WatchAll, which copies it into its event filter.
Result<std::shared_ptr<clientWrapper>> newK8sClient(const std::string& label_selector, const std::string& endpoint,
                                                    const std::string& token, const std::string& ca_file) {
  auto setup = k8s::NewProviderSetup("ingress label selector", label_selector, endpoint, token, ca_file);
  if (!setup) return Failure(setup.error());
  auto cs = k8s::Clientset::NewForConfig(setup->Config);
  if (!cs) return Failure(cs.error());
  auto client = std::make_shared<clientWrapper>(std::move(*cs));
  client->SetIngressLabelSelector(std::move(setup->LabelSelector));
  return client;
}

Result<std::shared_ptr<k8s::EventQueue>> clientWrapper::WatchAll(const std::vector<std::string>& namespaces,
                                                                 const Context& stop) {
  // The newest Ingress API the cluster serves; the older ones are gone from current clusters,
  // and an informer on an API that is not served would never sync.
  ingressVersion_ = k8s::kIngressesExtensionsV1beta1;
  // Candidates run from newest to older and the first one served wins. If neither is served, the
  // extensions version assigned above stays, without a check of its own.
  for (const auto& candidate : {k8s::kIngressesV1, k8s::kIngressesNetworkingV1beta1}) {
    auto served = clientset_->ServesResource(candidate, stop);
    // Failing to ask is not the same as a negative answer: going on here could settle on an older
    // API just because the server was briefly unreachable.
    if (!served) return Failure(Error::Wrap("failed to discover the Ingress API", served.error()));
    if (*served) {
      ingressVersion_ = candidate;
      break;
    }
  }
  auto queue = std::make_shared<k8s::EventQueue>();
  // The filter captures this copy, so it does not depend on the client object staying alive.
  auto selector = ingressLabelSelector_;
  // The label selector applies to Ingresses only. A Service, Endpoints or Secret passes whatever
  // its labels are, because a selected Ingress may refer to it.
  auto handler = std::make_shared<k8s::FilteringResourceEventHandler>(
      [selector](const k8s::Object& obj) {
        return obj.KindName() != k8s::Ingress::kKind || selector.Matches(obj.Meta().Labels);
      },
      std::make_shared<k8s::QueueEventHandler>(queue));
  // Factories from an earlier call are dropped so that the map holds just the namespaces set next;
  // GetIngresses relies on an entry for each of them.
  factories_.clear();
  namespaces_.Set(namespaces);
  for (const auto& ns : namespaces_.List()) {
    auto f = std::make_shared<k8s::CoreInformerFactory>(clientset_, ns, ResyncPeriod);
    // Handlers are attached before the informers start, so the objects of the first listing reach
    // the queue too. All factories share one handler and hence one queue.
    f->Ingresses(ingressVersion_)->AddEventHandler(handler);
    f->Services()->AddEventHandler(handler);
    f->Endpoints()->AddEventHandler(handler);
    f->Secrets()->AddEventHandler(handler);
    factories_[ns] = f;
  }
  // Only plain pointers are passed on; factories_ keeps ownership.
  std::vector<std::pair<std::string, k8s::InformerFactory*>> factories;
  for (const auto& ns : namespaces_.List()) factories.emplace_back(ns, factories_[ns].get());
  if (auto st = k8s::StartInformers(factories, stop, stopInformers_); !st) return Failure(st.error());
  return queue;
}

// A namespace whose listing fails is logged and skipped, so the others still contribute. The
// selector is applied again here because the filter in WatchAll holds back events, not cached
// objects.
std::vector<Ptr<k8s::Ingress>> clientWrapper::GetIngresses() const {
  std::vector<Ptr<k8s::Ingress>> out;
  for (const auto& ns : namespaces_.List()) {
    auto items = factories_.at(ns)->IngressLister(ingressVersion_).Namespace(ns).List(ingressLabelSelector_);
    if (!items) {
      log::Errorf("Failed to list ingresses in namespace {}: {}", ns, items.error().What());
      continue;
    }
    out.insert(out.end(), items->begin(), items->end());
  }
  return out;
}

// This lookup and the two below pass on the watched namespaces with their factories, so they can
// answer only after WatchAll has filled both.
Result<Lookup<k8s::Service>> clientWrapper::GetService(const std::string& ns, const std::string& name) const {
  return k8s::GetService(namespaces_, factories_, ns, name);
}

Result<Lookup<k8s::Endpoints>> clientWrapper::GetEndpoints(const std::string& ns, const std::string& name) const {
  return k8s::GetEndpoints(namespaces_, factories_, ns, name);
}

Result<Lookup<k8s::Secret>> clientWrapper::GetSecret(const std::string& ns, const std::string& name) const {
  return k8s::GetSecret(namespaces_, factories_, ns, name);
}

// Publishes one address as the load balancer status of an Ingress. Success also covers the case
// where nothing had to be written.
Status clientWrapper::UpdateIngressStatus(const k8s::Ingress& ing, const std::string& ip,
                                          const std::string& hostname) const {
  const auto& ns = ing.Metadata.Namespace;
  const auto& name = ing.Metadata.Name;
  // Checked before the factory is fetched, since there is a factory only for watched namespaces.
  if (!namespaces_.Contains(ns))
    return Failf("failed to get ingress {}/{}: namespace is not within watched namespaces", ns, name);
  auto current = Factory(ns)->IngressLister(ingressVersion_).Namespace(ns).Get(name);
  if (!current)
    return Failure(
        Error(fmt::format("failed to get ingress {}/{}: {}", ns, name, current.error().What()), current.error()));
  const auto& lb = (*current)->Status.LoadBalancer.Ingress;
  // The empty test must come first, as front() needs an element. Skipping an equal status saves
  // the request and the change event that a write would bring back to the watch.
  if (!lb.empty() && lb.front().IP == ip && lb.front().Hostname == hostname) {
    log::Debugf("Skipping status update on ingress {}/{}", ns, name);
    return Ok();
  }
  // The cached object with its resource version: the server refuses the write when the
  // Ingress changed since the cache saw it, and the next rebuild tries again.
  json::value object = (*current)->Raw.Get();
  // Replaces the whole status in a copy, so the cached object stays as the server sent it and all
  // other fields go back unchanged.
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

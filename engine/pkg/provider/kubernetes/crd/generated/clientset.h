// The typed client of the custom resource kinds: a client set holding the group client
// (DrovaneV1alpha1), whose kind accessors give one client per kind and namespace with the
// standard verbs, and the discovery of the server's version.
//
//   auto cs = versioned::Clientset::NewForConfig(cfg);
//   auto routes = (*cs)->DrovaneV1alpha1()->IngressRoutes("default").List({});
//
// Clients are immutable once built and may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/crd/drovane/v1alpha1/types.h"
#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"

namespace engine::provider::kubernetes::crd::generated::versioned {

// The eight verbs of one kind under one namespace ("" for all: list and watch only).
template <typename T>
class KindClient {
 public:
  KindClient(std::shared_ptr<k8s::RESTClient> rest, k8s::GroupVersionResource gvr, std::string ns)
      : client_(std::move(rest), std::move(gvr), std::move(ns), k8s::DecoderFor<T>()) {}

  platform::core::Result<std::shared_ptr<const T>> Create(const T& obj) const {
    return Typed(client_.Create(ToJSON(obj)));
  }
  platform::core::Result<std::shared_ptr<const T>> Update(const T& obj) const {
    return Typed(client_.Update(ToJSON(obj)));
  }
  platform::core::Status Delete(const std::string& name, const json::value* opts = nullptr) const {
    return client_.Delete(name, opts);
  }
  platform::core::Status DeleteCollection(const json::value* opts, const k8s::ListOptions& list) const {
    return client_.DeleteCollection(opts, list);
  }
  platform::core::Result<std::shared_ptr<const T>> Get(const std::string& name,
                                                       const k8s::GetOptions& opts = {}) const {
    return Typed(client_.Get(name, opts));
  }
  platform::core::Result<std::vector<std::shared_ptr<const T>>> List(const k8s::ListOptions& opts = {}) const {
    auto list = client_.List(opts);
    if (!list) return platform::core::Failure(list.error());
    std::vector<std::shared_ptr<const T>> out;
    for (const auto& o : list->Items) out.push_back(k8s::As<T>(o));
    return out;
  }
  asio::awaitable<platform::core::Status> Watch(k8s::ListOptions opts, platform::core::Context ctx,
                                                k8s::ResourceClient::WatchFn fn) const {
    return client_.WatchAsync(std::move(opts), std::move(ctx), std::move(fn));
  }
  platform::core::Result<std::shared_ptr<const T>> Patch(const std::string& name, const std::string& patch_type,
                                                         const std::string& data,
                                                         const std::vector<std::string>& subresources = {}) const {
    return Typed(client_.Patch(name, patch_type, data, subresources));
  }
  const k8s::ResourceClient& Resource() const { return client_; }

 private:
  static platform::core::Result<std::shared_ptr<const T>> Typed(platform::core::Result<k8s::ObjectPtr> obj) {
    if (!obj) return platform::core::Failure(obj.error());
    return k8s::As<T>(*obj);
  }
  k8s::ResourceClient client_;
};

using IngressRouteInterface = KindClient<v1alpha1::IngressRoute>;
using IngressRouteTCPInterface = KindClient<v1alpha1::IngressRouteTCP>;
using IngressRouteUDPInterface = KindClient<v1alpha1::IngressRouteUDP>;
using MiddlewareInterface = KindClient<v1alpha1::Middleware>;
using TLSOptionInterface = KindClient<v1alpha1::TLSOption>;
using TLSStoreInterface = KindClient<v1alpha1::TLSStore>;
using DrovaneServiceInterface = KindClient<v1alpha1::DrovaneService>;

class DrovaneV1alpha1Client {
 public:
  explicit DrovaneV1alpha1Client(std::shared_ptr<k8s::RESTClient> rest) : restClient_(std::move(rest)) {}
  // A client over a copy of `cfg` with the group's defaults (API path "/apis", JSON, the
  // default user agent unless one is set).
  static platform::core::Result<std::shared_ptr<DrovaneV1alpha1Client>> NewForConfig(k8s::RESTConfig cfg);

  IngressRouteTCPInterface IngressRouteTCPs(const std::string& ns) const {
    return {restClient_, v1alpha1::kIngressRouteTCPs, ns};
  }
  IngressRouteUDPInterface IngressRouteUDPs(const std::string& ns) const {
    return {restClient_, v1alpha1::kIngressRouteUDPs, ns};
  }
  IngressRouteInterface IngressRoutes(const std::string& ns) const {
    return {restClient_, v1alpha1::kIngressRoutes, ns};
  }
  MiddlewareInterface Middlewares(const std::string& ns) const { return {restClient_, v1alpha1::kMiddlewares, ns}; }
  const std::shared_ptr<k8s::RESTClient>& RESTClient() const { return restClient_; }
  TLSOptionInterface TLSOptions(const std::string& ns) const { return {restClient_, v1alpha1::kTLSOptions, ns}; }
  TLSStoreInterface TLSStores(const std::string& ns) const { return {restClient_, v1alpha1::kTLSStores, ns}; }
  DrovaneServiceInterface DrovaneServices(const std::string& ns) const {
    return {restClient_, v1alpha1::kDrovaneServices, ns};
  }

 private:
  std::shared_ptr<k8s::RESTClient> restClient_;
};

class Clientset {
 public:
  // Works on a copy of `cfg`: with a rate above 0 and no limiter the burst must be above 0
  // ("Burst is required to be greater than 0 when RateLimiter is not set and QPS is set to
  // greater than 0"); the group client and the discovery client then share one bucket.
  static platform::core::Result<std::shared_ptr<Clientset>> NewForConfig(k8s::RESTConfig cfg);

  const k8s::Clientset& Discovery() const { return *discoveryClient_; }
  const std::shared_ptr<DrovaneV1alpha1Client>& DrovaneV1alpha1() const { return drovaneV1alpha1_; }

 private:
  std::shared_ptr<k8s::Clientset> discoveryClient_;
  std::shared_ptr<DrovaneV1alpha1Client> drovaneV1alpha1_;
};

}  // namespace engine::provider::kubernetes::crd::generated::versioned

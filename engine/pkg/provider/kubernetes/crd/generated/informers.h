// The informers and listers of the custom resource kinds: one shared informer per kind and
// factory (per namespace, or all namespaces), with the "namespace" index, and listers over
// their caches.
//
//   auto f = externalversions::NewSharedInformerFactoryWithOptions(cs, 10min, {externalversions::WithNamespace("a")});
//   f->Drovane().V1alpha1().IngressRoutes().Informer()->AddEventHandler(h);
//   f->Start(stop);
//   auto routes = f->Drovane().V1alpha1().IngressRoutes().Lister().List(selector);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/crd/generated/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"

namespace engine::provider::kubernetes::crd::generated {

namespace listers {
using IngressRouteLister = k8s::Lister<v1alpha1::IngressRoute>;
using IngressRouteTCPLister = k8s::Lister<v1alpha1::IngressRouteTCP>;
using IngressRouteUDPLister = k8s::Lister<v1alpha1::IngressRouteUDP>;
using MiddlewareLister = k8s::Lister<v1alpha1::Middleware>;
using TLSOptionLister = k8s::Lister<v1alpha1::TLSOption>;
using TLSStoreLister = k8s::Lister<v1alpha1::TLSStore>;
using DrovaneServiceLister = k8s::Lister<v1alpha1::DrovaneService>;
}  // namespace listers

namespace externalversions {

// Declared ahead because KindInformer, Version and Group keep pointers to the factory, while the
// factory returns a Group by value and so needs them defined first.
class SharedInformerFactory;

// The informer and lister of one kind through a factory.
template <typename T>
class KindInformer {
 public:
  // The third argument is the singular resource name, such as "ingressroute"; it goes unchanged to
  // each lister together with the API group.
  KindInformer(SharedInformerFactory* factory, k8s::GroupVersionResource gvr, std::string not_found)
      : factory_(factory), gvr_(std::move(gvr)), notFound_(std::move(not_found)) {}
  // Defined after the factory class, since its body calls the factory's members and a forward
  // declaration is not enough for that.
  std::shared_ptr<k8s::SharedIndexInformer> Informer() const;
  // Goes through Informer(), so taking a lister asks the factory for the informer just as a direct
  // call does, and the lister reads that informer's indexer.
  k8s::Lister<T> Lister() const { return {Informer()->GetIndexer(), gvr_.Group, notFound_}; }

 private:
  // Not owned: the factory must outlive this handle. The same holds for the pointers in Version
  // and Group.
  SharedInformerFactory* factory_;
  k8s::GroupVersionResource gvr_;
  std::string notFound_;
};

// A stateless step between the factory and the kinds: each accessor pairs a kind's type with its
// resource and singular name. These three must agree, as the type selects the decoder and the
// resource selects what is requested.
class Version {
 public:
  explicit Version(SharedInformerFactory* f) : f_(f) {}
  KindInformer<v1alpha1::IngressRouteTCP> IngressRouteTCPs() const {
    return {f_, v1alpha1::kIngressRouteTCPs, "ingressroutetcp"};
  }
  KindInformer<v1alpha1::IngressRouteUDP> IngressRouteUDPs() const {
    return {f_, v1alpha1::kIngressRouteUDPs, "ingressrouteudp"};
  }
  KindInformer<v1alpha1::IngressRoute> IngressRoutes() const { return {f_, v1alpha1::kIngressRoutes, "ingressroute"}; }
  KindInformer<v1alpha1::Middleware> Middlewares() const { return {f_, v1alpha1::kMiddlewares, "middleware"}; }
  KindInformer<v1alpha1::TLSOption> TLSOptions() const { return {f_, v1alpha1::kTLSOptions, "tlsoption"}; }
  KindInformer<v1alpha1::TLSStore> TLSStores() const { return {f_, v1alpha1::kTLSStores, "tlsstore"}; }
  KindInformer<v1alpha1::DrovaneService> DrovaneServices() const {
    return {f_, v1alpha1::kDrovaneServices, "drovaneservice"};
  }

 private:
  SharedInformerFactory* f_;
};

class Group {
 public:
  explicit Group(SharedInformerFactory* f) : f_(f) {}
  Version V1alpha1() const { return Version(f_); }

 private:
  SharedInformerFactory* f_;
};

// The shared informer of one resource and its generic lister.
struct GenericInformer {
  // The typed kind is gone at this point; Group and Resource repeat what was asked for, so that a
  // caller can still tell which resource the informer serves.
  std::shared_ptr<k8s::SharedIndexInformer> Informer;
  std::string Group;
  std::string Resource;
};

class SharedInformerFactory : public k8s::InformerFactory {
 public:
  // The base class gets an empty namespace; the one that informers are built with is namespace_
  // below.
  SharedInformerFactory(std::shared_ptr<versioned::Clientset> client, std::chrono::nanoseconds resync)
      : k8s::InformerFactory("", resync), client_(std::move(client)) {}

  Group Drovane() { return Group(this); }
  // The informer of a resource of the group's version; "no informer found for <gvr>" else.
  platform::core::Result<GenericInformer> ForResource(const k8s::GroupVersionResource& gvr);

  const std::shared_ptr<versioned::Clientset>& Client() const { return client_; }
  // Call this before asking for informers. The namespace is read while an informer is being built,
  // so one built earlier keeps the earlier value.
  void SetNamespace(std::string ns) { namespace_ = std::move(ns); }
  const std::string& Namespace() const { return namespace_; }

 private:
  std::shared_ptr<versioned::Clientset> client_;
  // Empty until an option sets it, which means all namespaces.
  std::string namespace_;
};

using SharedInformerOption = std::function<void(SharedInformerFactory&)>;
SharedInformerOption WithNamespace(std::string ns);
std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<versioned::Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<SharedInformerOption>& options = {});

template <typename T>
std::shared_ptr<k8s::SharedIndexInformer> KindInformer<T>::Informer() const {
  // The name under which the factory is asked for the informer; a kKind of "Middleware" gives
  // "*v1alpha1.Middleware". It must differ between kinds.
  const std::string type_name = "*v1alpha1." + std::string(T::kKind);
  // The callback captures this as a bare pointer, so it may run only while this KindInformer
  // exists; the accessors return temporaries that end with the calling expression.
  return factory_->InformerFor(type_name, [this, type_name](std::chrono::nanoseconds resync) {
    // Uses the client set's own REST client, so informers share its connection and rate limit. The
    // factory needs a non-null client set by now.
    k8s::ResourceClient client(factory_->Client()->DrovaneV1alpha1()->RESTClient(), gvr_, factory_->Namespace(),
                               k8s::DecoderFor<T>());
    return std::make_shared<k8s::SharedIndexInformer>(std::move(client), type_name, resync);
  });
}

}  // namespace externalversions
}  // namespace engine::provider::kubernetes::crd::generated

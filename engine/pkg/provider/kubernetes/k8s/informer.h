// Informers: a cache of one resource kind kept by listing it and then watching it from the
// listed resource version (listing again when the server answers 410 Gone), with a namespace
// index, event handlers told of every add, update and delete (and of every cached object again
// each resync period), and a factory that shares one informer per kind and starts them.
//
//   k8s::InformerFactory factory(rest, "default", 10min);
//   auto inf = factory.InformerFor("Service", [&](auto resync) { return NewInformer(...); });
//   inf->AddEventHandler(handler);
//   factory.Start(stop);
//   auto synced = factory.WaitForCacheSync(stop);
//
// Informer tasks run on the REST client's loop; handlers are called there and must not block.
// The indexer is safe for concurrent reads while the informer updates it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "engine/pkg/provider/kubernetes/k8s/objects.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"
#include "engine/pkg/provider/kubernetes/k8s/selector.h"

namespace engine::provider::kubernetes::k8s {

// "namespace/name", or "name" for an object without namespace.
std::string KeyOf(const ObjectMeta& meta);

// Objects by key, with the "namespace" index.
class Indexer {
 public:
  void Add(ObjectPtr obj);
  void Delete(const ObjectPtr& obj);
  ObjectPtr Get(const std::string& key) const;
  std::vector<ObjectPtr> List() const;
  std::vector<ObjectPtr> ByNamespace(const std::string& ns) const;
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ObjectPtr> items_;
  std::map<std::string, std::set<std::string>> namespaceIndex_;
};

class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const ObjectPtr& obj) = 0;
  virtual void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) = 0;
  virtual void OnDelete(const ObjectPtr& obj) = 0;
};

// Passes on only objects the filter accepts: an update that enters the selection becomes an
// add, one that leaves it a delete, one where neither version passes is dropped.
class FilteringResourceEventHandler final : public ResourceEventHandler {
 public:
  FilteringResourceEventHandler(std::function<bool(const Object&)> filter,
                                std::shared_ptr<ResourceEventHandler> handler)
      : filter_(std::move(filter)), handler_(std::move(handler)) {}
  void OnAdd(const ObjectPtr& obj) override;
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override;
  void OnDelete(const ObjectPtr& obj) override;

 private:
  std::function<bool(const Object&)> filter_;
  std::shared_ptr<ResourceEventHandler> handler_;
};

class SharedIndexInformer : public std::enable_shared_from_this<SharedIndexInformer> {
 public:
  // `type_name` names the cached kind in messages ("*v1alpha1.IngressRoute").
  SharedIndexInformer(ResourceClient client, std::string type_name, std::chrono::nanoseconds resync,
                      std::string label_selector = {});

  // A handler added after the first list is told of every cached object as an add.
  void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler);
  // Lists, then watches, until `stop` ends; a second call does nothing.
  void Run(platform::core::Context stop);
  bool HasSynced() const { return synced_.load(); }
  // The error of the last failed list, while the informer has not listed since.
  std::optional<platform::core::Error> LastListError() const;
  const std::shared_ptr<Indexer>& GetIndexer() const { return indexer_; }
  const std::string& TypeName() const { return typeName_; }
  const ResourceClient& Client() const { return client_; }

  // How long a failed list or watch waits before it is tried again.
  std::chrono::milliseconds RetryDelay{1000};

 private:
  asio::awaitable<void> RunLoop(platform::core::Context stop);
  asio::awaitable<void> ResyncLoop(platform::core::Context stop);
  void Replace(std::vector<ObjectPtr> items);
  void Apply(const WatchEvent& ev);
  std::vector<std::shared_ptr<ResourceEventHandler>> Handlers() const;

  ResourceClient client_;
  std::string typeName_;
  std::chrono::nanoseconds resync_;
  std::string labelSelector_;
  std::shared_ptr<Indexer> indexer_ = std::make_shared<Indexer>();
  std::atomic<bool> synced_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ResourceEventHandler>> handlers_;
  std::optional<platform::core::Error> lastListError_;
};

// Shares one informer per kind key under one namespace ("" for all) and starts them.
class InformerFactory {
 public:
  using NewInformerFunc = std::function<std::shared_ptr<SharedIndexInformer>(std::chrono::nanoseconds resync)>;

  InformerFactory(std::string ns, std::chrono::nanoseconds default_resync)
      : namespace_(std::move(ns)), defaultResync_(default_resync) {}

  // The informer under `key`, made with `make` (while the factory's lock is held) when missing.
  std::shared_ptr<SharedIndexInformer> InformerFor(const std::string& key, const NewInformerFunc& make);
  // Starts every informer not started yet.
  void Start(const platform::core::Context& stop);
  // Waits until every started informer has synced, checking every 100 ms, or until `stop`
  // ends; the flags come in the order the informers were requested.
  std::vector<std::pair<std::string, bool>> WaitForCacheSync(const platform::core::Context& stop);
  // The started informers in the order they were requested.
  std::vector<std::shared_ptr<SharedIndexInformer>> Started() const;

  const std::string& Namespace() const { return namespace_; }
  std::chrono::nanoseconds DefaultResync() const { return defaultResync_; }
  // Per-key resync periods looked up before the default.
  std::map<std::string, std::chrono::nanoseconds> CustomResync;

 private:
  std::string namespace_;
  std::chrono::nanoseconds defaultResync_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<SharedIndexInformer>> informers_;
  std::set<std::string> started_;
};

template <typename T>
class NamespaceLister {
 public:
  NamespaceLister(std::shared_ptr<Indexer> indexer, std::string ns, std::string group, std::string resource)
      : indexer_(std::move(indexer)), ns_(std::move(ns)), group_(std::move(group)), resource_(std::move(resource)) {}

  // The cached object; the not-found status error (reason "NotFound") when missing.
  platform::core::Result<std::shared_ptr<const T>> Get(const std::string& name) const {
    auto obj = As<T>(indexer_->Get(ns_ + "/" + name));
    if (!obj) return platform::core::Failure(NewNotFound(group_, resource_, name));
    return obj;
  }
  platform::core::Result<std::vector<std::shared_ptr<const T>>> List(const Selector& selector) const {
    std::vector<std::shared_ptr<const T>> out;
    for (const auto& o : ns_.empty() ? indexer_->List() : indexer_->ByNamespace(ns_)) {
      if (auto typed = As<T>(o); typed && selector.Matches(o->Meta().Labels)) out.push_back(std::move(typed));
    }
    return out;
  }

 private:
  std::shared_ptr<Indexer> indexer_;
  std::string ns_, group_, resource_;
};

// Reads the cached objects of one kind; `resource` is the singular name used in not-found errors.
template <typename T>
class Lister {
 public:
  Lister(std::shared_ptr<Indexer> indexer, std::string group, std::string resource)
      : indexer_(std::move(indexer)), group_(std::move(group)), resource_(std::move(resource)) {}
  platform::core::Result<std::vector<std::shared_ptr<const T>>> List(const Selector& selector) const {
    return NamespaceLister<T>(indexer_, "", group_, resource_).List(selector);
  }
  NamespaceLister<T> Namespace(const std::string& ns) const {
    return NamespaceLister<T>(indexer_, ns, group_, resource_);
  }

 private:
  std::shared_ptr<Indexer> indexer_;
  std::string group_, resource_;
};

}  // namespace engine::provider::kubernetes::k8s

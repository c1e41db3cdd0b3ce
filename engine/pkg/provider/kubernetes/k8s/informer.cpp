// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/pkg/provider/kubernetes/k8s/informer.h"

#include <random>
#include <thread>

#include "engine/pkg/log/log.h"
#include "platform/core/context_asio.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Context;

std::string KeyOf(const ObjectMeta& meta) {
  return meta.Namespace.empty() ? meta.Name : meta.Namespace + "/" + meta.Name;
}

void Indexer::Add(ObjectPtr obj) {
  std::unique_lock l(mu_);
  const auto key = KeyOf(obj->Meta());
  // The key holds the namespace, so an object cannot change namespace under the same key, and
  // replacing it leaves no stale index entry.
  namespaceIndex_[obj->Meta().Namespace].insert(key);
  items_[key] = std::move(obj);
}

void Indexer::Delete(const ObjectPtr& obj) {
  std::unique_lock l(mu_);
  const auto key = KeyOf(obj->Meta());
  items_.erase(key);
  if (auto it = namespaceIndex_.find(obj->Meta().Namespace); it != namespaceIndex_.end()) {
    it->second.erase(key);
    if (it->second.empty()) namespaceIndex_.erase(it);
  }
}

ObjectPtr Indexer::Get(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Indexer::List() const {
  std::shared_lock l(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [_, o] : items_) out.push_back(o);
  return out;
}

std::vector<ObjectPtr> Indexer::ByNamespace(const std::string& ns) const {
  std::shared_lock l(mu_);
  std::vector<ObjectPtr> out;
  auto it = namespaceIndex_.find(ns);
  if (it == namespaceIndex_.end()) return out;
  for (const auto& key : it->second) {
    if (auto o = items_.find(key); o != items_.end()) out.push_back(o->second);
  }
  return out;
}

std::size_t Indexer::Size() const {
  std::shared_lock l(mu_);
  return items_.size();
}

void FilteringResourceEventHandler::OnAdd(const ObjectPtr& obj) {
  if (filter_(*obj)) handler_->OnAdd(obj);
}

void FilteringResourceEventHandler::OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
  // The handler sees the filtered set as if it were everything. An object that stops passing is
  // reported deleted in its old form, the last one that passed, and one that starts to pass is
  // reported as an add, not as an update.
  const bool was = filter_(*old_obj);
  const bool is = filter_(*new_obj);
  if (was && is) {
    handler_->OnUpdate(old_obj, new_obj);
  } else if (!was && is) {
    handler_->OnAdd(new_obj);
  } else if (was && !is) {
    handler_->OnDelete(old_obj);
  }
}

void FilteringResourceEventHandler::OnDelete(const ObjectPtr& obj) {
  if (filter_(*obj)) handler_->OnDelete(obj);
}

SharedIndexInformer::SharedIndexInformer(ResourceClient client, std::string type_name, std::chrono::nanoseconds resync,
                                         std::string label_selector)
    : client_(std::move(client)),
      typeName_(std::move(type_name)),
      resync_(resync),
      labelSelector_(std::move(label_selector)) {}

void SharedIndexInformer::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) {
  std::vector<ObjectPtr> existing;
  {
    // Registration and the check of synced_ share the lock under which Replace sets synced_. A
    // handler that comes after the first list gets the cached objects as adds, on the caller's
    // thread and with mu_ released, so it may call back into the informer.
    std::lock_guard l(mu_);
    handlers_.push_back(handler);
    if (synced_) existing = indexer_->List();
  }
  for (const auto& o : existing) handler->OnAdd(o);
}

std::vector<std::shared_ptr<ResourceEventHandler>> SharedIndexInformer::Handlers() const {
  std::lock_guard l(mu_);
  return handlers_;
}

std::optional<platform::core::Error> SharedIndexInformer::LastListError() const {
  std::lock_guard l(mu_);
  return lastListError_;
}

void SharedIndexInformer::Run(Context stop) {
  // Later calls do nothing, even with another context. Both loops hold `self`, so the informer
  // lives until they end; it must be owned by a shared_ptr for shared_from_this to work.
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  asio::co_spawn(
      client_.REST()->Loop(), [self, stop]() -> asio::awaitable<void> { co_await self->RunLoop(stop); },
      asio::detached);
  if (resync_.count() > 0) {
    asio::co_spawn(
        client_.REST()->Loop(), [self, stop]() -> asio::awaitable<void> { co_await self->ResyncLoop(stop); },
        asio::detached);
  }
}

// Turns a full list into differences from the cache. With "a" at version 5 and "b" at 7 cached, a
// list of "a" at 6 and a new "c" gives OnDelete for b, then OnUpdate for a and OnAdd for c.
// Objects with an unchanged version are stored again but not reported.
void SharedIndexInformer::Replace(std::vector<ObjectPtr> items) {
  std::map<std::string, ObjectPtr> fresh;
  for (auto& o : items) fresh[KeyOf(o->Meta())] = std::move(o);
  auto handlers = Handlers();
  for (const auto& old : indexer_->List()) {
    if (!fresh.contains(KeyOf(old->Meta()))) {
      indexer_->Delete(old);
      for (const auto& h : handlers) h->OnDelete(old);
    }
  }
  for (const auto& [key, obj] : fresh) {
    auto old = indexer_->Get(key);
    indexer_->Add(obj);
    if (!old) {
      for (const auto& h : handlers) h->OnAdd(obj);
    } else if (old->Meta().ResourceVersion != obj->Meta().ResourceVersion) {
      for (const auto& h : handlers) h->OnUpdate(old, obj);
    }
  }
  {
    // Comes last, so that a caller who sees the informer synced finds the whole list in the cache;
    // an empty list counts as synced too.
    std::lock_guard l(mu_);
    lastListError_.reset();
    synced_ = true;
  }
}

void SharedIndexInformer::Apply(const WatchEvent& ev) {
  if (!ev.Object) return;
  auto handlers = Handlers();
  auto old = indexer_->Get(KeyOf(ev.Object->Meta()));
  if (ev.Type == "DELETED") {
    // A deletion of an object not in the cache is dropped; otherwise handlers get the cached
    // object, not the one in the event.
    if (!old) return;
    indexer_->Delete(old);
    for (const auto& h : handlers) h->OnDelete(old);
    return;
  }
  // For types other than DELETED, whether the key was cached decides between add and update, so an
  // ADDED for a known object arrives as OnUpdate.
  indexer_->Add(ev.Object);
  if (old) {
    for (const auto& h : handlers) h->OnUpdate(old, ev.Object);
  } else {
    for (const auto& h : handlers) h->OnAdd(ev.Object);
  }
}

asio::awaitable<void> SharedIndexInformer::RunLoop(Context stop) {
  std::mt19937_64 rng(std::random_device{}());
  while (!stop.Done()) {
    // Named arguments: GCC 12 mishandles temporaries passed by value to a coroutine.
    ListOptions list_opts;
    list_opts.LabelSelector = labelSelector_;
    auto list = co_await client_.ListAsync(list_opts, stop);
    if (!list) {
      if (stop.Done()) break;
      log::Debugf("Failed to list {}: {}", typeName_, list.error().What());
      {
        std::lock_guard l(mu_);
        lastListError_ = list.error();
      }
      co_await platform::core::AsyncSleep(stop, RetryDelay);
      continue;
    }
    std::string rv = list->ResourceVersion;
    Replace(std::move(list->Items));
    // Watch from the listed version until the server says that version is gone (410), then
    // list again: whatever changed meanwhile comes back with the new list.
    bool relist = false;
    while (!stop.Done() && !relist) {
      // A random length of 300 to 600 seconds spreads out the ends of watches opened together.
      std::uniform_int_distribution<int64_t> timeout(300, 600);
      ListOptions watch_opts;
      watch_opts.LabelSelector = labelSelector_;
      watch_opts.AllowWatchBookmarks = true;
      watch_opts.ResourceVersion = rv;
      watch_opts.TimeoutSeconds = timeout(rng);
      ResourceClient::WatchFn on_event = [&](WatchEvent ev) {
        if (ev.Error) {
          // An expired version, or an error without a status, makes the outer loop list again.
          // With another status, say 500, relist stays false and the next watch resumes at rv.
          if (IsGone(*ev.Error) || StatusCodeOf(*ev.Error) == 0) relist = true;
          log::Debugf("Watch of {} ended: {}", typeName_, ev.Error->What());
          return false;
        }
        // A bookmark carries no change to apply and just moves rv, so the next watch of a quiet
        // resource starts from a recent version.
        if (!ev.ResourceVersion.empty()) rv = ev.ResourceVersion;
        if (ev.Type != "BOOKMARK") Apply(ev);
        return !stop.Done();
      };
      auto st = co_await client_.WatchAsync(watch_opts, stop, on_event);
      if (!st) {
        if (stop.Done()) break;
        if (IsGone(st.error())) {
          relist = true;
          break;
        }
        log::Debugf("Watch of {} failed: {}", typeName_, st.error().What());
        co_await platform::core::AsyncSleep(stop, RetryDelay);
      }
    }
  }
}

asio::awaitable<void> SharedIndexInformer::ResyncLoop(Context stop) {
  while (co_await platform::core::AsyncSleep(stop, resync_)) {
    if (!synced_) continue;
    auto handlers = Handlers();
    for (const auto& o : indexer_->List()) {
      // Old and new are the same object, so a handler can tell a resync from a change by comparing
      // them. The cache is replayed without asking the server.
      for (const auto& h : handlers) h->OnUpdate(o, o);
    }
  }
}

std::shared_ptr<SharedIndexInformer> InformerFactory::InformerFor(const std::string& key, const NewInformerFunc& make) {
  std::lock_guard l(mu_);
  // There is one informer per key: a second caller shares the first one's, and its `make` is not
  // called.
  if (auto it = informers_.find(key); it != informers_.end()) return it->second;
  auto resync = defaultResync_;
  if (auto it = CustomResync.find(key); it != CustomResync.end()) resync = it->second;
  auto inf = make(resync);
  informers_[key] = inf;
  order_.push_back(key);
  return inf;
}

void InformerFactory::Start(const Context& stop) {
  std::lock_guard l(mu_);
  for (const auto& key : order_) {
    // insert tells whether the key is new, so Start can be called again after more informers were
    // made and runs just those.
    if (started_.insert(key).second) informers_[key]->Run(stop);
  }
}

std::vector<std::shared_ptr<SharedIndexInformer>> InformerFactory::Started() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<SharedIndexInformer>> out;
  for (const auto& key : order_) {
    if (started_.contains(key)) out.push_back(informers_.at(key));
  }
  return out;
}

std::vector<std::pair<std::string, bool>> InformerFactory::WaitForCacheSync(const Context& stop) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& inf : Started()) {
    bool synced = inf->HasSynced();
    // Informers are awaited one after another, with a look every 100 ms. Once stop is done, the
    // rest are not waited for and are reported in the state they are in.
    while (!synced && !stop.Done()) {
      stop.WaitFor(std::chrono::milliseconds(100));
      synced = inf->HasSynced();
    }
    out.emplace_back(inf->TypeName(), synced);
  }
  return out;
}

}  // namespace engine::provider::kubernetes::k8s

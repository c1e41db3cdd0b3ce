// What the Kubernetes providers share around their informers: the one-slot event queue the
// event handlers fill without waiting, the watch task (throttle, rebuild, structural hash,
// send, retry with back-off).
//
//   auto queue = std::make_shared<k8s::EventQueue>();
//   informer->AddEventHandler(std::make_shared<k8s::QueueEventHandler>(queue));
//   k8s::RunWatchTask(pool, ctx, {.ProviderName = "kubernetescrd", .WatchAll = ..., .Build = ...}, out, last);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/safe/safe.h"
#include "engine/pkg/server/configuration_watcher.h"

namespace engine::provider::kubernetes::k8s {

// Holds at most one changed object; a put while one is waiting is dropped.
class EventQueue {
 public:
  // False when an event was already waiting (the new one is dropped).
  bool TryPut(ObjectPtr obj);
  // The waiting event, waiting for one; none once `ctx` ended.
  std::optional<ObjectPtr> Receive(const platform::core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ObjectPtr> slot_;
};

// Puts every add, update (its new version) and delete into the queue without waiting.
class QueueEventHandler final : public ResourceEventHandler {
 public:
  explicit QueueEventHandler(std::shared_ptr<EventQueue> ev) : ev_(std::move(ev)) {}
  void OnAdd(const ObjectPtr& obj) override { ev_->TryPut(obj); }
  void OnUpdate(const ObjectPtr&, const ObjectPtr& new_obj) override { ev_->TryPut(new_obj); }
  void OnDelete(const ObjectPtr& obj) override { ev_->TryPut(obj); }

 private:
  std::shared_ptr<EventQueue> ev_;
};

struct WatchTaskOptions {
  std::string ProviderName;
  std::chrono::nanoseconds ThrottleDuration{0};
  // Starts the informers and waits for their caches; the queue their handlers fill.
  std::function<platform::core::Result<std::shared_ptr<EventQueue>>(const platform::core::Context& stop)> WatchAll;
  // Rebuilds the whole configuration from the caches.
  std::function<config::dynamic::Configuration(const platform::core::Context& ctx)> Build;
  // Retry waits of the back-off; for tests.
  std::optional<std::chrono::nanoseconds> FirstRetryInterval{};
};

// The watch task: runs the watch loop under the recovering retry with the job back-off, until
// the pool's context ends. `last` holds the hash of the last configuration sent. `ctx` carries
// the provider's logger.
void RunWatchTask(safe::Pool& pool, const platform::core::Context& ctx, const WatchTaskOptions& options,
                  server::MessageChan& out, safe::Safe<std::optional<uint64_t>>& last);

}  // namespace engine::provider::kubernetes::k8s

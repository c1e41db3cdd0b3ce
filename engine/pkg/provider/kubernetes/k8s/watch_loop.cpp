/*
 * Turns informer events into configuration messages. Handlers fill a one-slot EventQueue, and the
 * watch loop takes an event, rebuilds the configuration, and sends it when its hash differs from
 * the last one sent. The event only signals that something changed; its object is used for nothing
 * but log lines. RunWatchTask restarts a failed loop with back-off until the pool's context ends.
 */
#include "engine/pkg/provider/kubernetes/k8s/watch_loop.h"

#include "engine/pkg/job/backoff.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/hash.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/types/duration.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Context;
using platform::core::Ok;
using platform::core::Status;

bool EventQueue::TryPut(ObjectPtr obj) {
  std::lock_guard l(mu_);
  if (slot_) return false;
  slot_ = std::move(obj);
  cv_.notify_all();
  return true;
}

std::optional<ObjectPtr> EventQueue::Receive(const Context& ctx) {
  // The callback takes the mutex so that a cancel cannot slip in between the wait's check and its
  // sleep and be missed. Registering before the lock also means the registration is released after
  // the lock.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return slot_.has_value() || ctx.Done(); });
  // A cancel wins over an event that is still waiting.
  if (ctx.Done()) return std::nullopt;
  auto out = std::move(slot_);
  slot_.reset();
  return out;
}

namespace {

std::string KindOf(const ObjectPtr& obj) { return obj ? std::string(obj->KindName()) : std::string("<nil>"); }

Status WatchLoop(safe::Pool& pool, const Context& ctx, const WatchTaskOptions& options, server::MessageChan& out,
                 safe::Safe<std::optional<uint64_t>>& last) {
  const Context& stop = pool.Ctx();
  auto events = options.WatchAll(stop);
  if (!events) {
    log::FromContext(ctx).Errorf("Error watching kubernetes events: {}", events.error().What());
    // The end of the run during this pause returns Ok, which ends the retrying; otherwise the
    // error goes back to the retry.
    if (stop.WaitFor(std::chrono::seconds(1))) return Ok();
    return platform::core::Failure(events.error());
  }
  std::shared_ptr<EventQueue> queue = *events;
  if (options.ThrottleDuration.count() > 0) {
    auto throttled = std::make_shared<EventQueue>();
    // The task outlives this block, so it holds both queues and the context by value. It keeps
    // emptying the source while the main loop pauses; the throttled slot keeps one event and
    // further ones are dropped, which is harmless because one rebuild covers them all.
    pool.GoCtx([source = queue, throttled, ctx](const Context& pool_ctx) {
      for (;;) {
        auto ev = source->Receive(pool_ctx);
        if (!ev) return;
        if (!throttled->TryPut(*ev)) {
          log::FromContext(ctx).Debugf("Dropping event kind {} due to throttling", KindOf(*ev));
        }
      }
    });
    queue = throttled;
  }
  for (;;) {
    auto ev = queue->Receive(stop);
    if (!ev) return Ok();
    auto conf = options.Build(ctx);
    const uint64_t hash = provider::HashConfiguration(conf);
    // `last` belongs to the caller and survives a restart of the loop, so a retry does not send an
    // unchanged configuration again.
    if (auto prev = last.Get(); prev && *prev == hash) {
      log::FromContext(ctx).Debugf("Skipping Kubernetes event kind {}", KindOf(*ev));
    } else {
      last.Set(hash);
      out.Send(config::dynamic::Message{.ProviderName = options.ProviderName, .Configuration = std::move(conf)}, stop);
    }
    // The pause follows skipped events as well: with a throttle of 2s, builds start at least 2s
    // apart.
    if (options.ThrottleDuration.count() > 0 && stop.WaitFor(options.ThrottleDuration)) return Ok();
  }
}

}  // namespace

void RunWatchTask(safe::Pool& pool, const Context& ctx, const WatchTaskOptions& options, server::MessageChan& out,
                  safe::Safe<std::optional<uint64_t>>& last) {
  platform::backoff::ExponentialBackOff::Settings settings;
  if (options.FirstRetryInterval) settings.initial_interval = *options.FirstRetryInterval;
  auto backoff = job::NewBackOff(platform::backoff::ExponentialBackOff(settings));
  auto operation = safe::OperationWithRecover([&] { return WatchLoop(pool, ctx, options, out, last); });
  auto notify = [&](const platform::core::Error& err, platform::backoff::Duration wait) {
    log::FromContext(ctx).Errorf("Provider connection error: {}; retrying in {}", err.What(),
                                 types::Duration(wait).String());
  };
  // The pool's context bounds the retries; `ctx` serves for logging here.
  if (auto st = platform::backoff::Retry(pool.Ctx(), operation, backoff, notify); !st) {
    log::FromContext(ctx).Errorf("Cannot connect to Provider: {}", st.error().What());
  }
}

}  // namespace engine::provider::kubernetes::k8s

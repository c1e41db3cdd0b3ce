/*
 * Turns one dynamic configuration into an update of the role's service and works out which chunk
 * records that update leaves unused. Apply marshals, chunks, schedules, waits and then reads the
 * service back, because its current and previous definitions decide what may go. The whole
 * sequence holds mu_, so a second Apply blocks during the wait and stale_ is touched by one call
 * at a time. Removal happens on a detached thread.
 */
#include "pkg/service/propagate/dynamic.h"

#include <set>
#include <thread>

#include "pkg/service/propagate/specs.h"

namespace ombrix::service::propagate {

// The thread gets its own copies of the chunker and logger and never uses the applier, which may
// be destroyed before it finishes.
void DynamicApplier::cleanInBackground(config::chunker::References refs) {
  if (refs.empty()) return;
  // Runs on, with a context of its own, after the caller's has ended.
  std::thread([chunker = chunker_, logger = logger_, refs = std::move(refs)] {
    logger.Debugf("cleaning chunks: {} chunks", refs.size());
    if (auto st = chunker.CleanChunks(Context(), refs); !st) {
      logger.WithError(st.error()).Error("unable to cleanup chunks");
    }
  }).detach();
}

void DynamicApplier::Apply(const Context& ctx, const config::dynamic::Configuration& configuration) {
  std::lock_guard lock(mu_);
  logger_.Info("Updating dynamic configuration");

  auto bytes = config::dynamic::Marshal(configuration);
  if (!bytes) {
    logger_.WithError(bytes.error()).Error("unable to marshal dynamic configuration");
    return;
  }
  auto refs = chunker_.Chunk(ctx, *bytes);
  if (!refs) {
    logger_.WithError(refs.error()).Error("unable to chunk dynamic configuration");
    return;
  }
  logger_.Infof("chunked dynamic payload: {} bytes, {} chunks", bytes->size(), refs->size());

  const std::string name = ServiceName(kKindDynamic, role_);
  if (auto st = sched_->Schedule(ctx, NewDynamicSpec(*refs, role_)); !st) {
    logger_.WithError(st.error()).Error("Unable to schedule dynamic update");
    cleanInBackground(std::move(*refs));
    return;
  }

  auto [wait_ctx, cancel] = platform::core::WithTimeout(ctx, updateTimeout);
  auto waited = sched_->WaitServiceUpdated(wait_ctx, name, pollInterval);
  cancel();
  if (!waited) {
    logger_.WithError(waited.error()).Error("error while waiting for dynamic propagation service to complete");
  }

  // Uses ctx, as wait_ctx is cancelled by now. A failed wait still comes here, to learn which
  // records to keep.
  auto svc = sched_->GetService(ctx, name);
  if (!svc) {
    logger_.WithError(svc.error()).Error("unable to get dynamic propagation service");
    return;
  }
  if (!*svc || !(*svc)->has_previous_spec()) return;
  const auto& previous = (*svc)->previous_spec().task().configs();
  if (!waited) {
    // Proxies that have not switched may still read the previous records: keep them until an
    // update completes.
    stale_.insert(stale_.end(), previous.begin(), previous.end());
    return;
  }
  std::set<std::string> current;
  for (const auto& r : (*svc)->spec().task().configs()) current.insert(r.config_id());
  config::chunker::References old(previous.begin(), previous.end());
  old.insert(old.end(), stale_.begin(), stale_.end());
  stale_.clear();
  config::chunker::References removable;
  std::set<std::string> seen;
  for (auto& r : old) {
    // Skips records still in use and duplicates. If update 3 timed out over chunk-2 and update 5
    // completes over chunk-3, old is chunk-3, chunk-2 and both go.
    if (current.contains(r.config_id()) || !seen.insert(r.config_id()).second) continue;
    removable.push_back(std::move(r));
  }
  cleanInBackground(std::move(removable));
}

}  // namespace ombrix::service::propagate

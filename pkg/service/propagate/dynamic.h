// DynamicApplier: pushes each merged dynamic configuration to the proxies of one role. It
// writes the configuration as chunk records, points the role's dynamic service at them, waits
// up to 30 s for the update and then removes the records of the update before. Registered,
// behind ThrottleFirstCall, as a listener of the controller's configuration watcher.
//
//   auto applier = std::make_shared<DynamicApplier>(chunker, scheduler, "ingress", logger);
//   watcher.AddListener("ingress", ThrottleFirstCall(
//       [=](const Configuration& c) { applier->Apply(ctx, c); }, start + 2s));
//
// Records of the previous update are removed only once the new update has completed: while a
// proxy has not switched yet, its task may still need to read them. Records of an update that
// did not complete are removed by the next one that does; records of an update that could not
// be scheduled are referenced by nothing and removed at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/config/dynamic/payload.h"
#include "pkg/service/manager.h"

namespace ombrix::service::propagate {

class DynamicApplier {
 public:
  DynamicApplier(config::chunker::Chunker chunker, std::shared_ptr<Scheduler> sched, std::string role,
                 engine::log::Logger logger)
      : chunker_(std::move(chunker)), sched_(std::move(sched)), role_(std::move(role)), logger_(std::move(logger)) {}

  // Never fails: every failure is logged and the next configuration starts from scratch.
  void Apply(const Context& ctx, const config::dynamic::Configuration& configuration);

  // The wait for an update; shorter in tests.
  std::chrono::milliseconds updateTimeout{30000};
  std::chrono::milliseconds pollInterval{1000};

 private:
  void cleanInBackground(config::chunker::References refs);

  std::mutex mu_;  // one Apply at a time
  config::chunker::Chunker chunker_;
  std::shared_ptr<Scheduler> sched_;
  std::string role_;
  engine::log::Logger logger_;
  // Records of updates that did not complete, still to be removed once one does.
  config::chunker::References stale_;
};

}  // namespace ombrix::service::propagate

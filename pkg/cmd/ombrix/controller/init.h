// What a controller does once its node is ready. After a bootstrap it keeps the cluster's
// unlock key for later recoveries, publishes the controller and then the proxy join token (the
// order waiting nodes rely on) and schedules the services every new cluster runs.
//
//   auto hook = Init({.Action = built.action, .Scheduler = scheduler, .Config = cfg,
//                     .TokenStore = tokens, .Logger = logger,
//                     .BootstrapServices = DefaultBootstrapServices()});
//   cluster::Node node(settings, hook, logger);
//
// The hook runs on the node's readiness thread, once, within the node's 5 s limit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/node.h"
#include "pkg/cluster/token/store.h"
#include "pkg/cluster/token/token.h"
#include "pkg/cmd/ombrix/controller/config.h"
#include "platform/orchestration/api/control.pb.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// Creates or updates a service by its name.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Status Schedule(const Context& ctx, const platform::orchestration::api::ServiceSpec& spec) = 0;
};

// One service a new cluster runs from the start: how its definition is built, and the texts
// that name a failure to build or to schedule it.
struct BootstrapService {
  std::function<Result<platform::orchestration::api::ServiceSpec>()> spec;
  std::string buildError;     // "unable to build cleanup spec"
  std::string scheduleError;  // "unable to schedule cleanup service"
  // What stands between the schedule error and its cause.
  std::string scheduleSeparator = ": ";
};

// The services of a new cluster whose task kinds this build can run. A service whose kind has
// no factory yet stays out: its tasks could only fail.
std::vector<BootstrapService> DefaultBootstrapServices();

struct InitOpts {
  controller::Action Action = Action::kStart;
  platform::orchestration::exec::Executor* Executor = nullptr;  // carried, not used
  std::shared_ptr<controller::Scheduler> Scheduler{};           // needed only by services
  controller::Config Config{};                                  // its Socket is read
  std::shared_ptr<cluster::token::Store> TokenStore{};
  engine::log::Logger Logger = engine::log::Logger::New();
  std::vector<BootstrapService> BootstrapServices{};
};

cluster::EventHandler Init(InitOpts opts);

// Fetches both join tokens of the running cluster and stores the controller token, then the
// proxy token.
Status BootstrapTokens(const Context& ctx, cluster::token::ClusterLister& lister, cluster::token::UnlockKeyGetter& keys,
                       cluster::token::Store& store);

// Schedules opts.BootstrapServices in order; the first failure stops the sequence.
Status bootstrapServices(const Context& ctx, const InitOpts& opts);

}  // namespace ombrix::cmd::ombrix::controller

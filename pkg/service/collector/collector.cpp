/*
 * Schedules and runs a periodic publisher: each tick reads the cluster information, builds a
 * propagation spec for the ingress role from it and hands that spec to the scheduler. The steps
 * depend on each other in that order, and a failure in one ends that tick only. The factory shares
 * one scheduler and one information source among the controllers it makes.
 */
#include "pkg/service/collector/collector.h"

#include "pkg/service/propagate/specs.h"
#include "pkg/service/spec.h"

namespace ombrix::service::collector {

api::ServiceSpec NewSpec() {
  return service::NewSpec(std::string(kServiceName), std::string(kTaskKind), Replicated(1), WithManagerPlacement(),
                          WithPayload(std::string(kPayloadTypeURL), GenerateFakePayload(false)));
}

Controller::Controller(std::shared_ptr<infoGetter> cluster, std::shared_ptr<Scheduler> sched,
                       engine::log::Logger logger, Timings timings)
    : cluster_(std::move(cluster)), sched_(std::move(sched)), logger_(std::move(logger)), timings_(timings) {}

// WaitFor is true once the context has ended, so the loop waits before it publishes. With the
// 15000 ms default the first publish comes 15 s after the start, and later gaps grow by the time
// publish itself takes.
Status Controller::Wait(const Context& ctx) {
  logger_.Info("Running the cluster info controller");
  while (!ctx.WaitFor(timings_.publishInterval)) publish(ctx);
  logger_.Info("Exiting the web API controller");
  return {};
}

// Nothing is carried over between ticks: each one asks GetInfo again, so a retry sends current
// information.
void Controller::publish(const Context& ctx) {
  auto current = cluster_->GetInfo(ctx);
  if (!current) {
    logger_.WithError(current.error()).Error("unable to get cluster info");
    return;
  }
  auto spec = propagate::NewClusterInfoSpec(*current, std::string(propagate::kRoleIngress));
  if (!spec) {
    logger_.WithError(spec.error()).Error("unable to create cluster info update spec");
    return;
  }
  if (auto st = sched_->Schedule(ctx, *spec); !st) {
    logger_.WithError(st.error()).Error("unable to schedule cluster info update");
  }
}

cluster::ControllerFactory NewControllerFactory(std::shared_ptr<Scheduler> sched, std::shared_ptr<infoGetter> cluster,
                                                engine::log::Logger logger, Timings timings) {
  auto serviceLogger = logger.WithField("service", "provider");
  return [sched = std::move(sched), cluster = std::move(cluster), serviceLogger, timings](
             const api::Task&, cluster::Executor&, const platform::orchestration::exec::ConfigGetter&)
             -> Result<std::unique_ptr<platform::orchestration::exec::TaskController>> {
    return std::unique_ptr<platform::orchestration::exec::TaskController>(
        std::make_unique<Controller>(cluster, sched, serviceLogger, timings));
  };
}

}  // namespace ombrix::service::collector

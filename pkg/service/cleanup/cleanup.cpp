/*
 * Removes worker nodes that have stayed down too long, as a scheduled task. NewSpec writes the
 * grace period into the task's JSON payload; on the node that runs the task, the controller
 * factory decodes it and builds a Controller, whose Wait loop sweeps once per interval. A sweep
 * lists the nodes, notes the expired ones, then removes them one by one, logging failures instead
 * of returning them.
 */
#include "pkg/service/cleanup/cleanup.h"

#include "engine/pkg/config/parser/value_ops.h"
#include "pkg/service/spec.h"
#include "platform/json/json.h"

namespace ombrix::service::cleanup {

using platform::core::Error;
using platform::core::Failure;
using platform::core::Wrapf;

namespace {

// A missing or null GracePeriod leaves zero, which the Controller constructor turns into the
// default.
Result<Config> unmarshalConfig(std::string_view payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec) return Failure(Error(ec.message()));
  if (!v.is_object()) return Failure(Error("the cleanup payload must be a JSON object"));
  Config c;
  if (const auto* g = v.as_object().if_contains("GracePeriod"); g && !g->is_null()) {
    // Only a JSON integer passes: 3600000000000 is one hour, while 3.6e12 parses as a double and
    // is refused, as is a string like "1h".
    if (!g->is_int64()) return Failure(Error("GracePeriod must be an integer count of nanoseconds"));
    c.GracePeriod = std::chrono::nanoseconds(g->as_int64());
  }
  return c;
}

// Seconds since the record's last update, as the layer's timestamp gives them.
std::chrono::seconds sinceUpdate(const api::Node& node) {
  // The clock is cut to whole seconds to match the record's seconds field. An update stamped ahead
  // of this clock gives a negative age, which never exceeds the grace period.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return now - std::chrono::seconds(node.meta().updated_at().seconds());
}

}  // namespace

Result<api::ServiceSpec> NewSpec(std::chrono::nanoseconds gracePeriod) {
  json::object payload;
  // Stored as a nanosecond count, the unit unmarshalConfig expects: 90 s becomes 90000000000.
  payload["GracePeriod"] = static_cast<std::int64_t>(gracePeriod.count());
  return service::NewSpec(std::string(kServiceName), std::string(kTaskKind), Replicated(1), WithManagerPlacement(),
                          WithPayload(std::string(kPayloadTypeURL), json::serialize(payload)));
}

Controller::Controller(std::shared_ptr<NodeService> svc, engine::log::Logger logger,
                       std::chrono::nanoseconds gracePeriod, Timings timings)
    : svc_(std::move(svc)),
      logger_(std::move(logger)),
      gracePeriod_(gracePeriod.count() <= 0 ? kDefaultGracePeriod : gracePeriod),
      timings_(timings) {}

Status Controller::Wait(const Context& ctx) {
  logger_.Info("Running the cluster cleanup controller");
  while (!ctx.WaitFor(timings_.sweepInterval)) removeDownProxies(gracePeriod_);
  logger_.Info("Exiting the cluster cleanup controller");
  return {};
}

// Runs on background contexts, so the end of Wait's context doesn't interrupt a sweep already
// under way. A failed listing ends just this sweep; the next interval tries again.
void Controller::removeDownProxies(std::chrono::nanoseconds gracePeriod) {
  auto nodes = svc_->GetNodes(Context::Background(), {});
  if (!nodes) {
    logger_.Infof("Error getting nodes to cleanup: {}", nodes.error().What());
    return;
  }
  struct downProxy {
    std::string id;
    std::chrono::seconds down;
  };
  std::vector<downProxy> noted;
  for (const auto& node : *nodes) {
    if (node.role() != api::WORKER) continue;
    const auto down = sinceUpdate(node);
    // The comparison is strict: with a grace period of 1h, a node down for 3600 s stays and one at
    // 3601 s goes.
    if (node.status().state() == api::NodeStatus::DOWN && down > gracePeriod) noted.push_back({node.id(), down});
  }
  for (const auto& proxy : noted) {
    if (auto st = svc_->RemoveNode(Context::Background(), proxy.id); !st) {
      logger_.Errorf("Unable to remove proxy with id {:?}: {}", proxy.id, st.error().What());
      // One refused removal must not keep the remaining nodes from being tried.
      continue;
    }
    // Only now: a node that came back in the meantime is refused and not reported as removed.
    logger_.Infof("Proxy {:?} removed from the cluster after being down for {}", proxy.id,
                  ::engine::config::parser::FormatDuration(std::chrono::nanoseconds(proxy.down).count()));
  }
}

// The returned factory shares one node service and logger among the controllers it builds; the
// grace period comes from each task. A payload that can't be decoded fails the build, so no
// controller starts with a guessed value.
cluster::ControllerFactory NewControllerFactory(std::shared_ptr<NodeService> svc, engine::log::Logger logger,
                                                Timings timings) {
  auto serviceLogger = logger.WithField("service", std::string(kServiceName));
  return [svc = std::move(svc), serviceLogger, timings](const api::Task& task, cluster::Executor&,
                                                        const platform::orchestration::exec::ConfigGetter&)
             -> Result<std::unique_ptr<platform::orchestration::exec::TaskController>> {
    auto cfg = unmarshalConfig(task.spec().generic().payload().value());
    if (!cfg) return Failure(Wrapf(cfg.error(), "unable to unmarshal task payload: {}", cfg.error().What()));
    return std::unique_ptr<platform::orchestration::exec::TaskController>(
        std::make_unique<Controller>(svc, serviceLogger, cfg->GracePeriod, timings));
  };
}

}  // namespace ombrix::service::cleanup

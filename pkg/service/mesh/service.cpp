/*
 * Runs the mesh task: it gathers configuration from several providers, applies the merged result
 * for the mesh role and sends topologies on to the ingress role. The static configuration travels
 * to the task as JSON in the service payload and is decoded again by the factory for each run.
 * Inside a run, a watcher feeds the shared applier, while a channel carries topologies from the
 * mesh provider to a loop that schedules them as services of their own. Both paths are slowed down
 * on purpose, and both are tied to the task's context.
 */
#include "pkg/service/mesh/service.h"

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/provider/aggregator/aggregator.h"
#include "engine/pkg/provider/drovane/internal.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/safe/stop.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "mesh/pkg/k8s/client.h"
#include "mesh/pkg/provider/provider.h"
#include "pkg/lunet/provider/providers.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/spec.h"
#include "pkg/service/throttle.h"
#include "platform/core/hostport.h"

namespace ombrix::service::mesh {

namespace k8s = ::mesh::k8s;
namespace providers = ::ombrix::lunet::provider;

using platform::core::Context;
using platform::core::Error;
using platform::core::Failure;

// The payload holds the whole static configuration; NewControllerFactory reads the same JSON back,
// so both sides must agree on its form.
Result<api::ServiceSpec> NewSpec(const ombrix::config::static_::Config& config) {
  return ombrix::service::NewSpec(std::string(kServiceName), std::string(kTaskKind), ombrix::service::Replicated(1),
                                  ombrix::service::WithPayload(std::string(ombrix::service::kPayloadTypeURL),
                                                               engine::config::parser::MarshalJSON(config)),
                                  ombrix::service::WithManagerPlacement());
}

// The name is built from the kind and the role, so a newer topology for a role replaces the
// definition of the same service instead of adding another one. ON_FAILURE keeps a task that ended
// well from being started again.
Result<api::ServiceSpec> NewMeshTopologySpec(const topology::Topology& t, const std::string& role) {
  return ombrix::service::NewSpec(
      propagate::ServiceName(kKindMeshTopology, role), std::string(kKindMeshTopology),
      ombrix::service::WithPayload(std::string(ombrix::service::kPayloadTypeURL), topology::MarshalJSON(t)),
      ombrix::service::WithRestartCondition(api::RestartPolicy::ON_FAILURE), ombrix::service::WithRolePlacement(role));
}

controller::Config MeshControllerConfig(const ombrix::config::static_::MeshConfig& mesh, const std::string& ns) {
  controller::Config cfg;
  cfg.ACLEnabled = mesh.ACL;
  cfg.DefaultMode = mesh.DefaultMode;
  cfg.Namespace = ns;
  cfg.IgnoreNamespaces.assign(mesh.IgnoreNamespaces.begin(), mesh.IgnoreNamespaces.end());
  // The controller's own namespace is ignored on top of the configured ones.
  cfg.IgnoreNamespaces.push_back(ns);
  // Signed 32-bit bounds: a limit of 0 gives an empty range (max below min).
  auto range = [](int32_t first, std::int64_t limit, int32_t& min, int32_t& max) {
    // The upper bound is inclusive: first 5000 with a limit of 10 gives 5000 to 5009, and a limit
    // of 0 gives 5000 to 4999.
    min = first;
    max = static_cast<int32_t>(first + limit - 1);
  };
  // The starts lie 5000 apart. An HTTP limit of 5000 ends at 9999, just below the TCP range, while
  // 5001 would reach its first port, 10000. Nothing is checked here; Wait passes the result to
  // ValidatePortRanges.
  range(5000, mesh.HTTPPortLimit, cfg.MinHTTPPort, cfg.MaxHTTPPort);
  range(10000, mesh.TCPPortLimit, cfg.MinTCPPort, cfg.MaxTCPPort);
  range(15000, mesh.UDPPortLimit, cfg.MinUDPPort, cfg.MaxUDPPort);
  return cfg;
}

std::string ReadinessURL(const ombrix::config::static_::Config& meshStatic) {
  auto ep = meshStatic.Configuration.EntryPoints.find("drovane");
  if (ep == meshStatic.Configuration.EntryPoints.end()) return std::string(::mesh::provider::kDefaultReadinessURL);
  // A UDP suffix cannot serve HTTP; such an entry point is unusable here.
  auto hp = platform::core::SplitHostPort(ep->second.Address);
  if (!hp || hp->second.empty() || ep->second.Address.find('/') != std::string::npos) {
    return std::string(::mesh::provider::kDefaultReadinessURL);
  }
  std::string host = hp->first;
  // An address that means "all interfaces" is good for listening but not as a destination, so the
  // loopback address of the same family takes its place.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // The split host has no brackets, and a URL needs them around an IPv6 address to tell its colons
  // from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->second;
}

Controller::Controller(ombrix::config::static_::Config cfg, std::string ns,
                       std::shared_ptr<propagate::DynamicApplier> applier,
                       std::shared_ptr<ombrix::service::Scheduler> sched, engine::log::Logger logger, Timings timings)
    : cfg_(std::move(cfg)),
      namespace_(std::move(ns)),
      applier_(std::move(applier)),
      sched_(std::move(sched)),
      logger_(logger.WithField("service", std::string(kServiceName))),
      timings_(std::move(timings)) {}

namespace {

// Stops the pool, saying so when it takes longer than `bound` (safe::StopWithin).
void meshStop(engine::safe::Pool& pool, std::chrono::milliseconds bound, const engine::log::Logger& logger) {
  engine::safe::StopWithin(pool, bound, [&] { logger.Error("unable to stop the mesh controller"); });
}

// Waits until `deadline` or the end of `ctx`; calls `fn` only on the deadline.
void meshDelay(const Context& ctx, std::chrono::steady_clock::time_point deadline,
               const std::function<void(const Context&)>& fn) {
  // A deadline already past skips the wait altogether.
  const auto wait = deadline - std::chrono::steady_clock::now();
  if (wait > std::chrono::steady_clock::duration::zero() && ctx.WaitFor(wait)) return;
  // Catches a context that ended when there was no wait, or at the same moment as the deadline, so
  // a replaced topology is not sent.
  if (ctx.Done()) return;
  fn(ctx);
}

// Propagates the newest topology at most once per `interval`: a topology waits for the
// deadline, and a newer one arriving before it takes its place (and cancels its scheduling).
void propagateToIngress(engine::safe::Pool& pool, const Context& ctx, providers::TopologyChan& topologies,
                        std::shared_ptr<ombrix::service::Scheduler> sched, std::chrono::milliseconds interval,
                        const engine::log::Logger& logger) {
  // Suppose an interval of 10 s. A topology at 3 s waits for the deadline at 10 s; one at 5 s
  // replaces it and goes out at 10 s. The next, at 12 s, finds the deadline past and waits until
  // 22 s.
  auto deadline = std::chrono::steady_clock::now() + interval;
  platform::core::CancelFunc cancelPending;
  for (;;) {
    auto t = topologies.Receive(ctx);
    if (!t) break;
    // Must come before the new wait starts, or the older topology could be scheduled after the
    // newer one.
    if (cancelPending) cancelPending();
    auto [child, cancel] = platform::core::WithCancel(ctx);
    cancelPending = cancel;
    const auto now = std::chrono::steady_clock::now();
    // The deadline moves only once it has passed. Were it pushed back at each arrival, a steady
    // stream of topologies could hold back propagation for ever.
    if (deadline < now) deadline = now + interval;
    // The wait runs on the pool so that the loop can go back to receiving. It obeys child and not
    // the context it is handed, because child is what the next arrival cancels; child still ends
    // with the loop's own context.
    pool.GoCtx([child = child, deadline, sched, logger,
                t = std::make_shared<topology::Topology>(std::move(*t))](const Context&) {
      meshDelay(child, deadline, [&](const Context& c) {
        auto spec = NewMeshTopologySpec(*t, std::string(propagate::kRoleIngress));
        if (!spec) {
          logger.WithError(spec.error()).Error("Unable to build mesh topology spec");
          return;
        }
        if (auto st = sched->Schedule(c, *spec); !st) {
          logger.WithError(st.error()).Error("Unable to propagate mesh topology to ingress nodes");
        }
      });
    });
  }
  // Receiving has ended, so a topology still waiting for its deadline is dropped.
  if (cancelPending) cancelPending();
}

}  // namespace

// Blocks until the task's context ends and then returns success. Errors come only from the mesh
// setup, before the watcher is started.
Status Controller::Wait(const Context& ctx) {
  logger_.Info("Running the mesh controller");
  std::chrono::nanoseconds throttle = std::chrono::seconds(2);
  if (cfg_.Configuration.Providers)
    throttle = std::chrono::nanoseconds(cfg_.Configuration.Providers->ProvidersThrottleDuration);

  // The aggregator is given the throttle duration and nothing else of the provider settings; the
  // providers this run uses are added one by one.
  engine::config::static_::Providers onlyThrottle;
  onlyThrottle.ProvidersThrottleDuration = throttle;
  auto aggregator = std::make_shared<engine::provider::aggregator::ProviderAggregator>(onlyThrottle);
  (void)aggregator->AddProvider(std::make_shared<engine::provider::drovane::Provider>(cfg_.Configuration));
  (void)aggregator->AddProvider(std::make_shared<providers::LunetInternalProvider>(ReadinessURL(cfg_)));

  // The pool hangs on a child of the task's context, so the end of the task reaches all its work,
  // and a failed setup can end it as well.
  auto [runCtx, cancelRun] = platform::core::WithCancel(ctx);
  engine::safe::Pool pool(runCtx);

  // Without mesh settings there is no topology channel and no kubernetes client, and the run
  // serves just the two providers added above.
  if (cfg_.Mesh) {
    auto meshCfg = MeshControllerConfig(*cfg_.Mesh, namespace_);
    // Ranges that take the proxies' own ports or each other's would make entry points clash.
    if (auto st = controller::ValidatePortRanges(meshCfg); !st) {
      meshStop(pool, timings_.stopTimeout, logger_);
      logger_.WithError(st.error()).Error("Invalid mesh port limits");
      cancelRun();
      return Failure(Error::Wrap("invalid mesh port limits", st.error()));
    }
    auto clients = k8s::NewClient(logger_, "", "", timings_.accountDir);
    if (!clients) {
      meshStop(pool, timings_.stopTimeout, logger_);
      logger_.WithError(clients.error()).Error("Unable to create kubernetes clients");
      cancelRun();
      return Failure(Error::Wrap("unable to create kubernetes clients", clients.error()));
    }
    // The one link between the two sides: LunetProvider is given the channel and
    // propagateToIngress receives from it. The receiver is started first, so it is there before
    // the provider can send.
    auto topologies = std::make_shared<providers::TopologyChan>(0);
    pool.GoCtx([&pool, topologies, sched = sched_, interval = timings_.propagationInterval,
                logger = logger_](const Context& poolCtx) {
      propagateToIngress(pool, poolCtx, *topologies, sched, interval, logger);
    });
    (void)aggregator->AddProvider(std::make_shared<providers::LunetProvider>(meshCfg, *clients, topologies, logger_));
  }

  engine::server::ConfigurationWatcher watcher(pool, aggregator, throttle, cfg_.TCPEntrypoints());
  // Counted from here and not from the first configuration, so time spent before that one arrives
  // is part of the delay.
  const auto deadline = std::chrono::steady_clock::now() + timings_.throttleFirst;
  // The throttled calls run on threads of their own and may outlive this run: once the task's
  // context has ended they apply nothing.
  watcher.AddListener(std::string(propagate::kRoleMesh),
                      ombrix::service::ThrottleFirstCall(
                          [applier = applier_, taskCtx = ctx](const ombrix::config::dynamic::Configuration& c) {
                            if (taskCtx.Done()) return;
                            applier->Apply(taskCtx, c);
                          },
                          deadline));
  // Started after the listener is in place, so that the first configuration is not missed.
  watcher.Start();

  ctx.Wait();
  logger_.Info("Exiting the mesh controller");
  // The pool goes first and the watcher, which was built on it, second. By now the context has
  // ended, so the listener no longer applies anything.
  meshStop(pool, timings_.stopTimeout, logger_);
  watcher.Stop();
  cancelRun();
  return {};
}

ombrix::cluster::ControllerFactory NewControllerFactory(std::string ns,
                                                        std::shared_ptr<ombrix::config::chunker::Store> chunks,
                                                        std::int64_t chunkSize,
                                                        std::shared_ptr<ombrix::service::Scheduler> sched,
                                                        engine::log::Logger logger, Timings timings) {
  // One applier for every run of this process, as for the provider service: a run that is
  // ending cannot write beside its successor.
  auto applier = std::make_shared<propagate::DynamicApplier>(
      ombrix::config::chunker::Chunker(std::move(chunks), chunkSize), sched, std::string(propagate::kRoleMesh),
      logger.WithField("service", std::string(kServiceName)));
  return [ns = std::move(ns), applier, sched, logger, timings](const api::Task& task, ombrix::cluster::Executor&,
                                                               const platform::orchestration::exec::ConfigGetter&)
             -> Result<std::unique_ptr<platform::orchestration::exec::TaskController>> {
    // Each run decodes its own copy of the configuration and hands it to the controller. A payload
    // that cannot be decoded gives an error and no controller.
    ombrix::config::static_::Config cfg;
    if (auto st = engine::config::parser::UnmarshalJSON(task.spec().generic().payload().value(), cfg); !st) {
      return Failure(Error::Wrap("unable to unmarshal task payload", st.error()));
    }
    // The namespace, applier and scheduler are passed as copies and not moved, so the factory can
    // be called again for the next task.
    return std::unique_ptr<platform::orchestration::exec::TaskController>(
        std::make_unique<Controller>(std::move(cfg), ns, applier, sched, logger, timings));
  };
}

}  // namespace ombrix::service::mesh

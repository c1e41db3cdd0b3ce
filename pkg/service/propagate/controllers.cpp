/*
 * Turns propagation tasks into updates of a proxy's components. Each factory decodes its task,
 * passes the result through a version gate to the component it was built with, and returns a
 * controller with nothing left to do. Decoding comes before the gate, so a malformed task fails
 * even when it is stale, and the gate's lock is not held while parsing. The components are
 * captured by reference and have to outlive the factories, while the gate is shared between them.
 */
#include "pkg/service/propagate/controllers.h"

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/lunet/topology/store.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/spec.h"

namespace ombrix::service::propagate {

namespace exec = platform::orchestration::exec;
namespace orch_api = platform::orchestration::api;
using platform::core::Error;
using platform::core::Failure;
using platform::core::Result;
using ControllerResult = Result<std::unique_ptr<exec::TaskController>>;

// With version 5 applied, a task of version 4 is refused, 5 again runs once more, and 6 runs and
// becomes the new mark. The lock is held during `apply`, so the callback must not use the same
// gate again: the mutex is not recursive.
bool VersionGate::Apply(const orch_api::Task& task, const std::function<void()>& apply) {
  std::lock_guard lock(mu_);
  // Keyed by service id, so services do not hold back each other's versions. A service's first
  // task is inserted and runs whatever its version.
  auto [it, inserted] = applied_.emplace(task.service_id(), task.spec_version());
  if (!inserted) {
    if (task.spec_version() < it->second) return false;
    it->second = task.spec_version();
  }
  // The version is recorded by now, so it stays recorded even if `apply` throws.
  apply();
  return true;
}

namespace {

ControllerResult noop() { return std::unique_ptr<exec::TaskController>(std::make_unique<NoopController>()); }

// Being stale is not a failure: the callers log it and still return the no-op controller, so the
// outdated task does not end in an error.
void logStale(const engine::log::Logger& logger, const orch_api::Task& task) {
  logger.WithField("service", task.service_annotations().name())
      .Infof("Skipping task {} of version {}: a newer one is applied", task.id(), task.spec_version());
}

// Adds the error context itself, so callers pass its error on without wrapping it again.
template <typename T>
Result<T> decodePayload(const orch_api::Task& task) {
  T record;
  if (auto st = ::engine::config::parser::UnmarshalJSON(task.spec().generic().payload().value(), record); !st) {
    return Failure(Error::Wrap("unable to unmarshal task payload", st.error()));
  }
  return record;
}

}  // namespace

cluster::ControllerFactory NewDynamicControllerFactory(Server& server, std::shared_ptr<VersionGate> gate,
                                                       engine::log::Logger logger) {
  return [&server, gate, logger](const orch_api::Task& task, cluster::Executor&,
                                 const exec::ConfigGetter& configs) -> ControllerResult {
    // This kind carries its data in the task's config references, not in the generic payload: the
    // chunks are joined first, then decoded as one configuration.
    config::chunker::References refs(task.spec().configs().begin(), task.spec().configs().end());
    auto bytes = config::chunker::Unchunker(configs).UnChunk(refs);
    if (!bytes) return Failure(Error::Wrap("unable to unchunk task payload", bytes.error()));
    auto conf = config::dynamic::Unmarshal(*bytes);
    if (!conf) return Failure(Error::Wrap("unable to unmarshal task payload", conf.error()));
    // Works on the decoded copy ahead of the gate, so the server receives the result of this step
    // and not the configuration as decoded.
    config::dynamic::RedactSecrets(*conf);
    if (!gate->Apply(task, [&] { server.ApplyDynamic(*conf); })) logStale(logger, task);
    return noop();
  };
}

cluster::ControllerFactory NewStaticControllerFactory(Server& server, std::shared_ptr<VersionGate> gate,
                                                      engine::log::Logger logger) {
  return [&server, gate, logger](const orch_api::Task& task, cluster::Executor&,
                                 const exec::ConfigGetter&) -> ControllerResult {
    auto conf = decodePayload<config::static_::Config>(task);
    if (!conf) return Failure(conf.error());
    // Adjusts the decoded copy for this proxy before the server sees it; the task's payload stays
    // as it was.
    config::static_::ApplyProxySpecificConfig(*conf);
    if (!gate->Apply(task, [&] { server.ApplyStatic(*conf); })) logStale(logger, task);
    return noop();
  };
}

cluster::ControllerFactory NewClusterInfoControllerFactory(info::Updater& updater, std::shared_ptr<VersionGate> gate,
                                                           engine::log::Logger logger) {
  return [&updater, gate, logger](const orch_api::Task& task, cluster::Executor&,
                                  const exec::ConfigGetter&) -> ControllerResult {
    auto data = decodePayload<info::Info>(task);
    if (!data) return Failure(data.error());
    // The move happens inside the callback, so a refused task leaves `data` untouched. Capturing
    // locals by reference works because the gate runs the callback before it returns.
    if (!gate->Apply(task, [&] { updater.Update(std::move(*data)); })) logStale(logger, task);
    return noop();
  };
}

cluster::ControllerFactory NewChallengesControllerFactory(ChallengeApplier& store, std::shared_ptr<VersionGate> gate,
                                                          engine::log::Logger logger) {
  return [&store, gate, logger](const orch_api::Task& task, cluster::Executor&,
                                const exec::ConfigGetter&) -> ControllerResult {
    auto data = ::engine::provider::acme::StoredChallengeDataFromJSON(task.spec().generic().payload().value());
    if (!data) return Failure(Error::Wrap("unable to unmarshal task payload", data.error()));
    // Both challenge sets go over in one call under the gate, so they come from the same task
    // version.
    if (!gate->Apply(task,
                     [&] { store.ApplyChallenges(std::move(data->HTTPChallenges), std::move(data->TLSChallenges)); })) {
      logStale(logger, task);
    }
    return noop();
  };
}

// ProxyFactories does not register this kind, so it has to be added separately. A gate of its own
// orders its tasks just as well, because versions are compared per service id.
cluster::ControllerFactory NewMeshTopologyControllerFactory(lunet::topology::Updater& updater,
                                                            std::shared_ptr<VersionGate> gate,
                                                            engine::log::Logger logger) {
  return [&updater, gate, logger](const orch_api::Task& task, cluster::Executor&,
                                  const exec::ConfigGetter&) -> ControllerResult {
    auto topology = ::mesh::topology::UnmarshalJSON(task.spec().generic().payload().value());
    if (!topology) return Failure(Error::Wrap("unable to unmarshal task payload", topology.error()));
    if (!gate->Apply(task, [&] { updater.Update(std::move(*topology)); })) logStale(logger, task);
    return noop();
  };
}

// `targets.server` is dereferenced unchecked and must not be null. A null `info` or `challenges`
// leaves that kind out of the map. The logger is copied, so `targets` itself is needed only during
// this call, unlike the objects it points to.
Factories ProxyFactories(const ProxyTargets& targets) {
  auto gate = std::make_shared<VersionGate>();
  Factories f;
  f.emplace(std::string(kKindDynamic), NewDynamicControllerFactory(*targets.server, gate, targets.logger));
  f.emplace(std::string(kKindStatic), NewStaticControllerFactory(*targets.server, gate, targets.logger));
  if (targets.info) {
    f.emplace(std::string(kKindClusterInfo), NewClusterInfoControllerFactory(*targets.info, gate, targets.logger));
  }
  if (targets.challenges) {
    f.emplace(std::string(kKindACMEChallenges),
              NewChallengesControllerFactory(*targets.challenges, gate, targets.logger));
  }
  return f;
}

}  // namespace ombrix::service::propagate

// The "provider" service: one task, on a controller, that runs the configuration watcher over
// the cluster's configuration providers (those of the static configuration, then the internal,
// "tls" and "ombrix" providers) and hands every merged dynamic configuration to the
// ingress proxies (through the DynamicApplier, behind ThrottleFirstCall); the static
// configuration's ACME certificate resolvers run among its providers (acme.h). Beside it run
// the distributed limits (the rate-limit manager and the in-flight reconciliation, both fed by
// the merged configuration) and, with a REST provider, the intake of what the ingress proxies'
// REST routes accept (rest.h). The static
// configuration manager schedules it with each static configuration; a new configuration
// replaces the task, and everything here is built afresh for it.
//
//   services.Schedule(ctx, *NewSpec(staticConfig));
//   factories["provider"] = NewControllerFactory(services, chunkStore, kChunkSize, {.manager = acme},
//                                                certificates, dynamicManager, logger);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/executor.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/config/static/static.h"
#include "pkg/distributed/api/server.h"
#include "pkg/distributed/distributed.h"
#include "pkg/distributed/inflightreq/inflightreq.h"
#include "pkg/drovane/provider/ombrix.h"
#include "pkg/drovane/provider/tls.h"
#include "pkg/service/manager.h"
#include "pkg/service/propagate/dynamic.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/provider/acme.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::service::provider {

inline constexpr std::string_view kServiceName = "provider";
inline constexpr std::string_view kTaskKind = "provider";

// Name "provider", one replica on a controller, the static configuration's JSON as payload.
Result<api::ServiceSpec> NewSpec(const config::static_::Config& config);

// How long a run's providers may take to stop, and how often they poll; shorter in tests.
struct Timings {
  std::chrono::milliseconds pollInterval{5000};
  std::chrono::milliseconds stopTimeout{30000};
  std::chrono::milliseconds throttleFirst{2000};
  // How often the ingress proxies without a REST stream get one.
  std::chrono::milliseconds restConnectInterval{2000};
};

// What the distributed limits beside the providers run on: the ingress proxies, the record of
// the in-flight state, and the credentials the features servers are dialled with. Without a
// node lister the limits do not run.
struct DistributedLimits {
  std::shared_ptr<distributed::NodeLister> nodes = {};
  std::shared_ptr<distributed::inflightreq::ConfigStore> configs = {};
  std::function<distributed::api::TransportCredentials()> creds = {};
};

class Controller final : public platform::orchestration::exec::WaitController {
 public:
  // `challengeServices` carries the ACME challenges to the ingress proxies; with `acme.manager`
  // both set, the static configuration's certificate resolvers run here.
  Controller(config::static_::Config cfg, std::shared_ptr<propagate::DynamicApplier> applier, ACMEOptions acme,
             std::shared_ptr<drovane::acme::ServiceManager> challengeServices,
             std::shared_ptr<drovane::provider::CertificateGetter> certMgr,
             std::shared_ptr<drovane::provider::DynamicConfigManager> dynMgr, engine::log::Logger logger,
             Timings timings = {}, DistributedLimits limits = {});

  // Runs the providers and the watcher until the context ends, then stops them; never fails.
  Status Wait(const Context& ctx) override;

 private:
  config::static_::Config cfg_;
  std::shared_ptr<propagate::DynamicApplier> applier_;
  ACMEOptions acme_;
  std::shared_ptr<drovane::acme::ServiceManager> challengeServices_;
  std::shared_ptr<drovane::provider::CertificateGetter> certMgr_;
  std::shared_ptr<drovane::provider::DynamicConfigManager> dynMgr_;
  engine::log::Logger logger_;
  Timings timings_;
  DistributedLimits limits_;
};

cluster::ControllerFactory NewControllerFactory(std::shared_ptr<Scheduler> sched,
                                                std::shared_ptr<config::chunker::Store> chunks, std::int64_t chunkSize,
                                                ACMEOptions acme,
                                                std::shared_ptr<drovane::provider::CertificateGetter> certMgr,
                                                std::shared_ptr<drovane::provider::DynamicConfigManager> dynMgr,
                                                engine::log::Logger logger, Timings timings = {},
                                                DistributedLimits limits = {});

}  // namespace ombrix::service::provider

#include "pkg/service/provider/provider.h"

#include <thread>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/provider/aggregator/aggregator.h"
#include "engine/pkg/provider/drovane/internal.h"
#include "engine/pkg/provider/rest/rest.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/safe/stop.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "pkg/distributed/ratelimit/manager.h"
#include "pkg/docker/client.h"
#include "pkg/docker/networkdiscovery/networkdiscovery.h"
#include "pkg/service/provider/rest.h"
#include "pkg/service/spec.h"
#include "pkg/service/throttle.h"

namespace ombrix::service::provider {

using platform::core::Error;
using platform::core::Failure;

Result<api::ServiceSpec> NewSpec(const config::static_::Config& config) {
  return service::NewSpec(std::string(kServiceName), std::string(kTaskKind), Replicated(1), WithManagerPlacement(),
                          WithPayload(std::string(kPayloadTypeURL), ::engine::config::parser::MarshalJSON(config)));
}

Controller::Controller(config::static_::Config cfg, std::shared_ptr<propagate::DynamicApplier> applier,
                       ACMEOptions acme, std::shared_ptr<drovane::acme::ServiceManager> challengeServices,
                       std::shared_ptr<drovane::provider::CertificateGetter> certMgr,
                       std::shared_ptr<drovane::provider::DynamicConfigManager> dynMgr, engine::log::Logger logger,
                       Timings timings, DistributedLimits limits)
    : cfg_(std::move(cfg)),
      applier_(std::move(applier)),
      acme_(std::move(acme)),
      challengeServices_(std::move(challengeServices)),
      certMgr_(std::move(certMgr)),
      dynMgr_(std::move(dynMgr)),
      logger_(logger.WithField("service", std::string(kServiceName))),
      timings_(timings),
      limits_(std::move(limits)) {}

namespace {

// Stops the pool, saying so when it takes longer than `timeout` (safe::StopWithin).
void stopProviders(engine::safe::Pool& pool, std::chrono::milliseconds timeout, const engine::log::Logger& logger) {
  engine::safe::StopWithin(pool, timeout, [&] {
    logger.WithError(Error("timed out while trying to stop the provider controller"))
        .Error("unable to stop the provider controller");
  });
}

// The static configuration's REST provider, if it has one.
std::shared_ptr<::engine::provider::rest::Provider> restProvider(
    const ::engine::provider::aggregator::ProviderAggregator& aggregator) {
  for (const auto& p : aggregator.Providers()) {
    if (auto rest = std::dynamic_pointer_cast<::engine::provider::rest::Provider>(p)) return rest;
  }
  return nullptr;
}

}  // namespace

Status Controller::Wait(const Context& ctx) {
  logger_.Info("Running the configuration provider");
  const auto providers = cfg_.Configuration.Providers.value_or(::engine::config::static_::Providers{});
  auto [runCtx, cancelRun] = platform::core::WithCancel(ctx);
  engine::safe::Pool pool(runCtx);

  // The static configuration's providers, then the cluster's own: internal, TLS, Ombrix.
  auto aggregator = std::make_shared<::engine::provider::aggregator::ProviderAggregator>(providers);
  if (auto st = aggregator->AddProvider(std::make_shared<::engine::provider::drovane::Provider>(cfg_.Configuration));
      !st) {
    logger_.WithError(st.error()).Error("unable to start the internal provider");
  }
  if (auto st = aggregator->AddProvider(std::make_shared<drovane::provider::TLSProvider>(
          certMgr_, timings_.pollInterval,
          logger_.WithField("provider", std::string(drovane::provider::kTLSProviderName))));
      !st) {
    logger_.WithError(st.error()).Error("unable to start the TLS provider");
  }
  if (auto st = aggregator->AddProvider(std::make_shared<drovane::provider::OmbrixProvider>(
          dynMgr_, timings_.pollInterval,
          logger_.WithField("provider", std::string(drovane::provider::kOmbrixProviderName))));
      !st) {
    logger_.WithError(st.error()).Error("unable to start the Ombrix provider");
  }

  auto tlsManager = std::make_shared<engine::tls::Manager>();
  std::vector<std::shared_ptr<resolver::Provider>> resolvers;
  if (acme_.manager && challengeServices_) {
    auto challenges = std::make_shared<drovane::acme::ProviderChallengeStore>(challengeServices_, logger_);
    auto store = std::make_shared<drovane::acme::Store>(acme_.manager, cfg_.Configuration.CertificatesResolvers);
    resolvers = initACMEProviders(cfg_.Configuration, *aggregator, tlsManager, store, challenges, acme_.http, logger_);
  }

  // The distributed limits follow the merged configuration; their loops run on threads of
  // their own (they block on the network) and end with the run.
  distributed::DynamicConfiguration distributedConfig;
  engine::server::ConfigurationWatcher watcher(
      pool, aggregator, std::chrono::nanoseconds(providers.ProvidersThrottleDuration), cfg_.TCPEntrypoints());
  const auto deadline = std::chrono::steady_clock::now() + timings_.throttleFirst;
  // The throttled calls run on threads of their own and may outlive this run: once the run's
  // context has ended they apply nothing.
  watcher.AddListener("ingress", ThrottleFirstCall(
                                     [applier = applier_, taskCtx = ctx](const config::dynamic::Configuration& c) {
                                       if (taskCtx.Done()) return;
                                       applier->Apply(taskCtx, c);
                                     },
                                     deadline));
  // The order of the calls for every merged configuration: the ingress proxies', the
  // distributed limits', the TLS manager's, the ACME resolvers', the resolver check's and the
  // network updater's. An ACME resolver takes its configuration through a queue without room,
  // so what comes after it waits for the resolver.
  watcher.AddListener("distributed",
                      [&distributedConfig](const config::dynamic::Configuration& c) { distributedConfig.Update(c); });
  addACMEListeners(watcher, tlsManager, resolvers, logger_);
  std::vector<std::thread> limitLoops;
  std::unique_ptr<distributed::ratelimit::Manager> rateLimits;
  std::unique_ptr<RESTIntake> restIntake;
  if (limits_.nodes) {
    auto creds = limits_.creds ? limits_.creds() : distributed::api::TransportCredentials::Insecure();
    rateLimits = std::make_unique<distributed::ratelimit::Manager>(&distributedConfig, limits_.nodes.get(), logger_,
                                                                   distributed::ratelimit::Options{.creds = creds});
    limitLoops.emplace_back([&, m = rateLimits.get()] { m->Run(runCtx); });
    // PUTs to the REST provider reach the ingress proxies, which forward them here.
    if (auto rest = restProvider(*aggregator)) {
      restIntake = std::make_unique<RESTIntake>(
          std::move(rest), limits_.nodes.get(), creds, logger_,
          distributed::streams::ProxyStreams::Options{.what = "REST provider", .tick = timings_.restConnectInterval});
      limitLoops.emplace_back([&, intake = restIntake.get()] { intake->Run(runCtx); });
    }
    if (limits_.configs) {
      limitLoops.emplace_back([&, creds] {
        distributed::inflightreq::ManageIFR(runCtx, &distributedConfig, limits_.configs.get(), limits_.nodes.get(),
                                            logger_, {.creds = creds});
      });
    }
  }
  // Swarm network discovery: the proxies join the networks of what the providers expose. The
  // listener runs on the watcher's loop, which ends (with the pool) before the updater stops.
  std::unique_ptr<docker::networkdiscovery::NetworkUpdater> networks;
  if (cfg_.EnablesSwarmNetworkDiscovery() && cfg_.EnablesDockerSwarmModeProvider()) {
    logger_.Info("Swarm network discovery is enabled");
    if (auto engine = docker::NewClientFromStaticConfig(cfg_); !engine) {
      logger_.WithError(engine.error()).Error("Unable to connect to the docker API, network discovery wont be enabled");
    } else {
      networks = std::make_unique<docker::networkdiscovery::NetworkUpdater>(
          docker::networkdiscovery::NewEngineClient(*engine), providers.Docker->ExposedByDefault,
          providers.Docker->Network, logger_);
      watcher.AddListener(
          "networks", [updater = networks.get()](const config::dynamic::Configuration&) { updater->UpdateNetworks(); });
    }
  }
  watcher.Start();

  ctx.Wait();
  logger_.Info("Exiting the configuration provider");
  cancelRun();
  for (auto& loop : limitLoops) loop.join();
  rateLimits.reset();
  restIntake.reset();
  stopProviders(pool, timings_.stopTimeout, logger_);
  if (networks) networks->Stop();
  watcher.Stop();
  return {};
}

cluster::ControllerFactory NewControllerFactory(std::shared_ptr<Scheduler> sched,
                                                std::shared_ptr<config::chunker::Store> chunks, std::int64_t chunkSize,
                                                ACMEOptions acme,
                                                std::shared_ptr<drovane::provider::CertificateGetter> certMgr,
                                                std::shared_ptr<drovane::provider::DynamicConfigManager> dynMgr,
                                                engine::log::Logger logger, Timings timings, DistributedLimits limits) {
  // One applier for every run of this process: its lock keeps a run that is ending from
  // writing beside the next one, and the records of an update that never completed in one run
  // are removed by the next run's first completed update.
  auto challengeServices = std::make_shared<ChallengeScheduler>(sched);
  auto applier = std::make_shared<propagate::DynamicApplier>(config::chunker::Chunker(std::move(chunks), chunkSize),
                                                             std::move(sched), std::string(propagate::kRoleIngress),
                                                             logger.WithField("service", std::string(kServiceName)));
  return [applier, acme = std::move(acme), challengeServices, certMgr, dynMgr, logger, timings, limits](
             const api::Task& task, cluster::Executor&, const platform::orchestration::exec::ConfigGetter&)
             -> Result<std::unique_ptr<platform::orchestration::exec::TaskController>> {
    config::static_::Config cfg;
    if (auto st = ::engine::config::parser::UnmarshalJSON(task.spec().generic().payload().value(), cfg); !st) {
      return Failure(Error::Wrap("unable to unmarshal task payload", st.error()));
    }
    return std::unique_ptr<platform::orchestration::exec::TaskController>(std::make_unique<Controller>(
        std::move(cfg), applier, acme, challengeServices, certMgr, dynMgr, logger, timings, limits));
  };
}

}  // namespace ombrix::service::provider

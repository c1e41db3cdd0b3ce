// The proxy command: a worker node of the cluster in the ingress or the mesh role. It joins
// through the first reachable controller with the proxy token, then lives until the node ends
// or a signal arrives.
#include "pkg/cluster/proxy/proxy.h"

#include <thread>

#include "engine/cmd/signal.h"
#include "pkg/cli/help/help.h"
#include "pkg/cluster/dial.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/node.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/cmd/ombrix/ombrix.h"
#include "pkg/cmd/ombrix/tasks.h"
#include "pkg/cmd/ombrix/version/version.h"
#include "pkg/distributed/api/server.h"
#include "pkg/drovane/api/api.h"
#include "pkg/drovane/proxy.h"
#include "pkg/lunet/router_factory.h"
#include "pkg/lunet/topology/api_view.h"
#include "pkg/lunet/topology/store.h"
#include "pkg/omctl/proxy/proxy.h"
#include "platform/core/deferred.h"
#include "platform/core/runtime.h"

namespace ombrix::cmd::ombrix {

using engine::cli::Command;
using platform::core::Context;
using platform::core::Deferred;
using platform::core::Error;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;
namespace proxy = cluster::proxy;

namespace {

// How often an ingress proxy looks for a renewed node certificate to serve its features with.
constexpr std::chrono::minutes kFeaturesRenewalCheck{1};

using controller::internal::Wrap;

struct RoleSetup {
  std::string role;  // "ingress" or "mesh"
  std::map<std::string, std::string> labels;
  bool distributed = false;  // serves the distributed features
};

// The event loops the proxy's entry points and upstream connections run on, one per CPU.
class DataLoops {
 public:
  DataLoops() : rt_(platform::core::RuntimeOptions{}) {
    rt_.Start();
    for (std::size_t i = 0; i < rt_.DataLoopCount(); ++i) executors_.push_back(rt_.DataLoop(i).get_executor());
  }
  ~DataLoops() { rt_.Stop(); }
  DataLoops(const DataLoops&) = delete;
  DataLoops& operator=(const DataLoops&) = delete;
  const std::vector<asio::any_io_executor>& Executors() const { return executors_; }

 private:
  platform::core::Runtime rt_;
  std::vector<asio::any_io_executor> executors_;
};

// The common road of both roles: token store, join, node, then (ingress) the distributed
// features; the node's end or a signal ends it, and what was started stops in reverse order.
// The proxy-node server takes its configurations from the "static" and "dynamic" tasks (and an
// ingress proxy its cluster information from "clusterinfo"); it serves once the node has joined
// and stops before the node leaves, so no task reaches a server that is gone.
Status startProxy(const Context& run, const proxy::Config& cfg, const engine::log::Logger& base, RoleSetup setup) {
  engine::log::Logger logger = base.WithField("role", setup.role);
  DataLoops loops;
  const bool ingress = setup.role == "ingress";
  // An ingress proxy's features server and estimator: the rate limiter and in-flight tracker
  // of its distributed middlewares, served once the node has joined. Ingress proxies answer
  // "api@internal" with the cluster API in front of the engine's; a mesh proxy builds only the
  // engine's routers, over the mesh router factory.
  distributed::api::StateEstimator estimator;
  distributed::api::Server features(cfg.Distributed->Listen, &estimator, logger);
  drovane::DistributedFeatures distributedFeatures;
  if (setup.distributed) {
    distributedFeatures = {.stateEstimator = &estimator, .rateLimit = &features, .rest = &features};
  }
  // The last mesh topology the controllers sent, which the cluster API's mesh endpoints read;
  // outlives the executor that updates it and the proxy that serves it.
  lunet::topology::Store meshTopologies;
  lunet::topology::APIView meshView(meshTopologies);
  auto proxyNode =
      ingress ? std::make_unique<drovane::ProxyNode>(setup.role, loops.Executors(), logger,
                                                     drovane::api::NewClusterAPIBuilder(&meshView), distributedFeatures)
              : std::make_unique<drovane::ProxyNode>(setup.role, lunet::NewRouterFactory(logger), loops.Executors(),
                                                     logger);
  TaskFactories factories;
  for (auto& [kind, factory] : proxyNode->Factories()) factories.emplace(kind, std::move(factory));
  if (ingress) {
    IngressPieces pieces{
        .startup = StartupStaticConfiguration(), .distributedListen = cfg.Distributed->Listen, .logger = logger};
    RegisterIngressTaskFactories(factories, pieces);
    RegisterMeshTopologyTaskFactory(factories, meshTopologies, logger);
  } else {
    MeshPieces pieces{.startup = StartupStaticConfiguration(), .logger = logger};
    RegisterMeshTaskFactories(factories, pieces);
  }
  cluster::Executor executor(std::move(factories), setup.labels);

  auto tokens = cluster::token::NewStore(*cfg.JoinToken);
  if (!tokens) return Wrap("unable to configure token store", tokens.error());
  std::shared_ptr<cluster::token::Store> tokenStore = std::move(*tokens);

  auto [setupCtx, endSetup] = platform::core::WithTimeout(run, std::chrono::seconds(300));
  Deferred releaseSetup([cancel = endSetup] { cancel(); });

  proxy::Configurator configurator(cfg.Discoverer(logger), tokenStore, cluster::ProbeTCP, logger);
  auto settings = configurator.Build(setupCtx, cfg, &executor);
  if (!settings) return Wrap("unable to configure node", settings.error());

  cluster::Node node(*settings, proxy::Init(logger), logger);
  if (auto st = node.Start(run); !st) return Wrap("unable to start the node", st.error());
  Deferred shutdown([&] {
    if (auto st = node.Shutdown(Context::Background()); !st) {
      logger.WithError(st.error()).Error("Unable to shutdown the node");
    }
  });
  proxyNode->Start();
  Deferred stopServer([&] { proxyNode->Stop(); });

  // Mutual TLS with the node's cluster certificate: only the cluster's controllers may ask
  // or push.
  if (setup.distributed) {
    features.SetCredentials(distributed::api::TransportCredentials::FromNode(node.Current()->Credentials()));
    if (auto st = features.Start(); !st) return Wrap("unable to start distributed features server", st.error());
  }
  Deferred stopFeatures([&] { features.Stop(); });
  // The node's certificate is renewed before it expires; the features server follows it.
  auto [renewCtx, endRenewals] = platform::core::WithCancel(run);
  std::thread renewals;
  if (setup.distributed) {
    renewals = std::thread([&, ctx = renewCtx] {
      while (!ctx.WaitFor(kFeaturesRenewalCheck)) {
        auto renewed = features.Renew(distributed::api::TransportCredentials::FromNode(node.Current()->Credentials()));
        if (!renewed) {
          logger.WithError(renewed.error()).Error("unable to restart distributed features server");
        } else if (*renewed) {
          logger.Info("Distributed features server restarted with the renewed node certificate");
        }
      }
    });
  }
  Deferred stopRenewals([&, cancel = endRenewals] {
    cancel();
    if (renewals.joinable()) renewals.join();
  });

  if (auto st = node.Wait(run); !st) return Wrap("node reported an error", st.error());
  logger.Info("Node exited");
  return {};
}

Status startIngressProxy(const Context& run, const proxy::Config& cfg, const engine::log::Logger& logger) {
  RoleSetup setup{.role = "ingress",
                  .labels = {{"role", "ingress"}, {"distributed-port", std::to_string(proxy::DistributedPort(cfg))}},
                  .distributed = true};
  return startProxy(run, cfg, logger, std::move(setup));
}

Status startMeshProxy(const Context& run, const proxy::Config& cfg, const engine::log::Logger& logger) {
  RoleSetup setup{.role = "mesh", .labels = {{"role", "mesh"}}, .distributed = false};
  return startProxy(run, cfg, logger, std::move(setup));
}

Status runProxy(const proxy::Config& cfg) {
  Context run = engine::cmd::ContextWithSignal(Context::Background());
  auto loggers = cluster::log::CreateLoggers(cfg.Log);
  if (!loggers) return Failure(loggers.error());
  engine::log::Logger logger = loggers->main.WithField("node", cfg.Name).WithField("role", "proxy");
  cluster::log::SetupSwarmkitLog(loggers->orchestration);
  const auto& release = version::Current();
  logger.Infof("Starting Ombrix proxy version: {:?}, build: {:?}", release.Version, release.BuildDate);

  if (auto st = cfg.Validate(); !st) return Wrap("invalid configuration", st.error());
  if (cfg.Role == "mesh") return startMeshProxy(run, cfg, logger);
  return startIngressProxy(run, cfg, logger);
}

}  // namespace

std::shared_ptr<Command> NewProxyCmd(const loader::Loaders& loaders) {
  auto cfg = std::make_shared<proxy::Config>(proxy::DefaultConfig());
  auto cmd = std::make_shared<Command>();
  cmd->Name = "proxy";
  cmd->Description = "Start a new proxy";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  cmd->Run = [cfg](const std::vector<std::string>&) { return runProxy(*cfg); };
  return cmd;
}

}  // namespace ombrix::cmd::ombrix

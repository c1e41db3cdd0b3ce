// The controller command: one process becomes a manager node of the cluster, serves the
// control API and runs until the node ends, a signal arrives or an API server fails; then it
// stops the API servers gracefully and shuts the node down.
#include <filesystem>
#include <thread>

#include "engine/cmd/signal.h"
#include "engine/pkg/provider/acme/provider.h"
#include "pkg/acme/manager.h"
#include "pkg/cli/help/help.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/dial.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/node.h"
#include "pkg/cmd/ombrix/apidelegates.h"
#include "pkg/cmd/ombrix/controller/api.h"
#include "pkg/cmd/ombrix/controller/config.h"
#include "pkg/cmd/ombrix/controller/configurator.h"
#include "pkg/cmd/ombrix/controller/init.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/cmd/ombrix/ombrix.h"
#include "pkg/cmd/ombrix/tasks.h"
#include "pkg/cmd/ombrix/version/version.h"
#include "pkg/omctl/server.h"
#include "pkg/service/manager.h"
#include "pkg/tls/control_api.h"
#include "pkg/tlsutil/tlsutil.h"
#include "platform/core/deferred.h"

namespace ombrix::cmd::ombrix {

using engine::cli::Command;
using platform::core::Context;
using platform::core::Deferred;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// The ready hook's scheduler: the cluster's service manager over the node's control socket.
class bootstrapScheduler final : public controller::Scheduler {
 public:
  explicit bootstrapScheduler(std::shared_ptr<cluster::ControlDelegate> control) : services_(std::move(control)) {}
  Status Schedule(const Context& ctx, const platform::orchestration::api::ServiceSpec& spec) override {
    return services_.Schedule(ctx, spec);
  }

 private:
  service::Manager services_;
};

using controller::internal::Wrap;

// The service manager as the bootstrap's scheduler.
Result<engine::log::Logger> setupLogs(const controller::Config& cfg) {
  // The orchestration layer's logger is installed through SetupSwarmkitLog, while the main one is
  // returned with the node's name and role attached.
  auto loggers = cluster::log::CreateLoggers(cfg.Log);
  if (!loggers) return Failure(loggers.error());
  cluster::log::SetupSwarmkitLog(loggers->orchestration);
  return loggers->main.WithField("node", cfg.Name).WithField("role", "controller");
}

// Sets things up in order of dependence: control socket, task executor, node, API servers, and the
// node's start last. The Deferred guards run in reverse order of declaration, so leaving the
// function first shuts down a started node, then stops the network server, then the socket server,
// and last releases the setup context.
Status runController(const controller::Config& cfg) {
  Context run = engine::cmd::ContextWithSignal(Context::Background());
  auto logs = setupLogs(cfg);
  if (!logs) return Failure(logs.error());
  const engine::log::Logger& logger = *logs;
  const auto& release = version::Current();
  logger.Infof("Starting Ombrix controller version: {:?}, build: {:?}", release.Version, release.BuildDate);

  if (auto st = cfg.Validate(); !st) return Wrap("invalid configuration", st.error());

  // The 300 seconds bound only configurator.Build. As a child of run, the setup context also ends
  // on a signal; the node itself is started with run, so the limit does not apply to it.
  auto [setup, endSetup] = platform::core::WithTimeout(run, std::chrono::seconds(300));
  Deferred releaseSetup([cancel = endSetup] { cancel(); });

  auto socket = std::make_shared<cluster::controller::Socket>(cfg.Socket);
  TaskFactories factories;
  auto acmeManager = std::make_shared<acme::Manager>(
      logger, std::make_shared<acme::ClusterStore>(cluster::Store(socket)),
      acme::newACMECertificateRevoker(engine::provider::acme::ClientOptionsFromEnvironment()));
  // The node exists only below; its provider tasks run once it has started.
  auto currentNode = std::make_shared<std::weak_ptr<cluster::Node>>();
  // The credentials are fetched through a callback because the node is created after the
  // factories. The shared holder is filled in later, and the weak pointer inside it keeps the
  // callback from prolonging the node's life.
  ControllerPieces pieces{
      .control = socket,
      .credentials = [currentNode]() -> std::optional<platform::orchestration::tunnel::Credentials> {
        // A missing node, a node with nothing current and an empty certificate all give nullopt.
        auto node = currentNode->lock();
        auto running = node ? node->Current() : nullptr;
        if (!running) return std::nullopt;
        auto creds = running->Credentials();
        if (creds.cert_pem.empty()) return std::nullopt;
        return creds;
      },
      .meshNamespace = cfg.JoinToken && cfg.JoinToken->Kubernetes
                           ? std::optional<std::string>(cfg.JoinToken->Kubernetes->Namespace)
                           : std::nullopt,
      .acme = acmeManager,
      .logger = logger,
      .dynamicConfigs = std::make_shared<config::DynamicManager>(
          std::make_shared<config::ClusterRecords>(std::make_shared<cluster::Store>(socket))),
  };
  if (cfg.CleanupInterval.Std() > std::chrono::nanoseconds::zero()) {
    // Rounding up keeps a tiny positive interval from turning into zero: 1500 microseconds become
    // 2 ms, and 1 ns becomes 1 ms. Zero or less leaves the field at its default.
    pieces.cleanupInterval = std::chrono::ceil<std::chrono::milliseconds>(cfg.CleanupInterval.Std());
  }
  RegisterControllerTaskFactories(factories, pieces);
  const std::map<std::string, std::string> labels{{"role", "controller"}};
  // Declared before the node because the configurator and the hook are given its address, and
  // locals are destroyed in reverse. The factories must be registered by now, since they are moved
  // in.
  cluster::Executor executor(std::move(factories), labels);

  auto tokens = cluster::token::NewStore(*cfg.JoinToken);
  if (!tokens) return Wrap("unable to configure token store", tokens.error());
  std::shared_ptr<cluster::token::Store> tokenStore = std::move(*tokens);

  // The socket file of an earlier run is removed, but never one that a live node serves: taking
  // it over would cut that node's local clients off.
  if (cluster::UnixSocketInUse(cfg.Socket)) return Failf("another node is using socket {}", cfg.Socket);
  // With an error code, remove does not throw, and a file that is not there is no error.
  std::error_code ec;
  std::filesystem::remove(cfg.Socket, ec);

  controller::Configurator configurator(cfg.Discoverer(logger), tokenStore, cluster::discovery::NewResolver(),
                                        cluster::ProbeTCP, logger);
  auto built = configurator.Build(setup, cfg, &executor);
  if (!built) return Wrap("unable to configure node", built.error());
  // Must be in place before the node is built from these settings; the executor was given the same
  // labels.
  built->settings.engine_labels = labels;

  auto hook = controller::Init({.Action = built->action,
                                .Executor = &executor,
                                .Scheduler = std::make_shared<bootstrapScheduler>(socket),
                                .Config = cfg,
                                .TokenStore = tokenStore,
                                .Logger = logger,
                                .BootstrapServices = controller::DefaultBootstrapServices()});
  auto node = std::make_shared<cluster::Node>(built->settings, std::move(hook), logger);
  *currentNode = node;

  logger.Debug("Starting API");
  auto generator = std::make_shared<tlsutil::CertGenerator>();
  // The API shares the dynamic configuration and ACME managers with the provider tasks, so both
  // sides work on the same objects.
  omctl::Server api(NewAPIDelegates({.control = socket,
                                     .dynamicConfigs = pieces.dynamicConfigs,
                                     .acme = acmeManager,
                                     .tlsCerts = std::make_shared<tls::CertificateManager>(
                                         std::make_shared<tls::ClusterStore>(std::make_shared<cluster::Store>(socket))),
                                     .generator = generator,
                                     .recoverer = controller::NodeRecoverer(node),
                                     .logger = logger}));
  // Declared ahead of the servers and the waiting thread, which report into it, so it is destroyed
  // after them.
  controller::ErrCond outcome;

  auto unixServer = controller::startUnixServer(*cfg.API, api, outcome);
  if (!unixServer) return Wrap("unable to start the API on the socket", unixServer.error());
  Deferred stopUnix([s = unixServer->get()] { s->Stop(); });

  std::unique_ptr<controller::APIServer> netServer;
  // With an empty bundle the API is served on the socket alone.
  if (!cfg.API->Bundle.empty()) {
    logger.Debug("Starting Network API");
    auto started = controller::startNetServer(*cfg.API, api, outcome, *generator);
    if (!started) return Wrap("unable to start the API on network", started.error());
    netServer = std::move(*started);
  }
  Deferred stopNet([&netServer] {
    if (netServer) netServer->Stop();
  });
  logger.Info("API started");

  if (auto st = node->Start(run); !st) return Wrap("unable to start the node", st.error());

  // Declared before the guard that joins it: destroying a std::thread that is still joinable ends
  // the process.
  std::thread nodeWait;
  Deferred shutdown([&] {
    // Shutdown comes before the join, as the thread may sit in node->Wait for as long as the node
    // runs. It gets a fresh context because a signal may already have cancelled run.
    if (auto st = node->Shutdown(Context::Background()); !st) {
      logger.WithError(st.error()).Error("Unable to shutdown the node");
    }
    if (nodeWait.joinable()) nodeWait.join();
  });
  nodeWait = std::thread([&] {
    // A signal needs no thread of its own here: it cancels run, which this wait is given.
    Status st = node->Wait(run);
    if (!st) st = Wrap("node", st.error());
    outcome.Signal(std::move(st));
  });

  Status result = outcome.Wait();
  if (!result) {
    logger.WithError(result.error()).Error("Unexpected error while running the controller");
  }
  // The API stops while the shutdown guard has yet to run, so requests in progress are not cut off
  // by the node being shut down under them.
  logger.Debug("Stopping API");
  (*unixServer)->GracefulStop();
  if (netServer) netServer->GracefulStop();
  logger.Info("API stopped");
  // A stop caused by a failure ends the process with a failure status.
  return result;
}

}  // namespace

// Configuration refers to the same object that the Run lambda holds, so values parsed over the
// defaults reach runController, and the captured shared pointer keeps them alive.
std::shared_ptr<Command> NewControllerCmd(const loader::Loaders& loaders) {
  auto cfg = std::make_shared<controller::Config>(controller::DefaultConfig());
  auto cmd = std::make_shared<Command>();
  cmd->Name = "controller";
  cmd->Description = "Start a new controller";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  cmd->Run = [cfg](const std::vector<std::string>&) { return runController(*cfg); };
  return cmd;
}

}  // namespace ombrix::cmd::ombrix

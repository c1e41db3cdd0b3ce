// The hidden api-proxy command: a TCP forwarder in front of the controllers' control API.
#include <future>
#include <thread>

#include "engine/cmd/signal.h"
#include "pkg/cli/help/help.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/cmd/ombrix/ombrix.h"
#include "pkg/omctl/proxy/proxy.h"

namespace ombrix::cmd::ombrix {

using engine::cli::Command;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Status;
using platform::core::Wrapf;
namespace apiproxy = omctl::proxy;

namespace {

using controller::internal::Wrap;

// Open connections get this long to end after a signal.
constexpr auto kShutdownTimeout = std::chrono::seconds(10);

Status runAPIProxy(const apiproxy::Config& cfg) {
  auto loggers = cluster::log::CreateLoggers(cfg.Log);
  if (!loggers) return Failure(loggers.error());
  engine::log::Logger logger = loggers->main.WithField("role", "api-proxy");
  cluster::log::SetupSwarmkitLog(loggers->orchestration);

  if (auto st = cfg.Validate(); !st) return Wrap("invalid configuration", st.error());
  auto lb = std::make_shared<apiproxy::LoadBalancer>(apiproxy::SplitServices(cfg.Services), logger);

  logger.Info("Starting the API proxy");
  auto server = apiproxy::Proxy::New(cfg.Bind, lb);
  if (!server) return Wrap("unable to create api-proxy", server.error());

  // The first report wins: the accept loop failing, or the shutdown after a signal.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> report;
  auto send = [&](Status st) {
    std::lock_guard lock(mu);
    if (!report) report = std::move(st);
    cv.notify_all();
  };

  std::thread serving([&] {
    Status st = (*server)->Serve();
    if (!st && !(st.error() == apiproxy::ErrServerClosed())) {
      send(Wrap("failed to run proxy", st.error()));
    }
  });
  logger.Info("Started the API proxy");

  Context signalled = engine::cmd::ContextWithSignal(Context::Background());
  auto [stop, cancelStop] = platform::core::WithCancel(signalled);
  std::thread signals([&, stop = stop] {
    stop.Wait();
    if (!signalled.Done()) return;  // the command ends for another reason
    logger.Info("Shutting down the API proxy");
    send((*server)->Shutdown(kShutdownTimeout));
  });

  Status result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return report.has_value(); });
    result = *report;
  }
  cancelStop();
  signals.join();
  // The accept loop ends once the listener is closed; a failed loop has ended already.
  (void)(*server)->Shutdown(std::chrono::seconds(0));
  serving.join();
  return result;
}

}  // namespace

std::shared_ptr<Command> NewAPIProxyCmd(const loader::Loaders& loaders) {
  auto cfg = std::make_shared<apiproxy::Config>();
  auto cmd = std::make_shared<Command>();
  cmd->Name = "api-proxy";
  cmd->Description = "proxy TCP connections";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->Hidden = true;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  cmd->Run = [cfg](const std::vector<std::string>&) { return runAPIProxy(*cfg); };
  return cmd;
}

}  // namespace ombrix::cmd::ombrix

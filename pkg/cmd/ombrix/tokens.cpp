// The tokens and recover commands: operator commands run next to a controller, talking to it
// over its local sockets.
#include <unistd.h>

#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/cli/help/help.h"
#include "pkg/cli/render/render.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/log/log.h"
#include "pkg/cluster/token/token.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/cmd/ombrix/ombrix.h"
#include "pkg/omctl/client.h"

namespace ombrix::cmd::ombrix {

using engine::cli::Command;
using platform::core::Context;
using platform::core::Status;

struct getTokenConfig {
  std::string Socket{};
  std::string Format = "env";
};
OMBRIX_DESCRIBE(getTokenConfig, "ombrix.getTokenConfig",
                .Field<&getTokenConfig::Socket>("Socket", {.key = "socket", .description = "Path to the Ombrix socket"})
                    .Field<&getTokenConfig::Format>("Format",
                                                    {.key = "format",
                                                     .description = "The output format (json | yaml | toml | env)"}))

struct getRecoverConfig {
  std::string Socket{};
};
OMBRIX_DESCRIBE(getRecoverConfig, "ombrix.getRecoverConfig",
                .Field<&getRecoverConfig::Socket>("Socket",
                                                  {.key = "socket", .description = "Path to the Ombrix socket"}))

// What tokens prints; TOML has no keys of its own, so the field names are its keys.
struct tokens {
  std::string Controller{};
  std::string Proxy{};
};
OMBRIX_DESCRIBE(tokens, "ombrix.tokens",
                .Field<&tokens::Controller>("Controller", {.key = "controller", .toml = "Controller"})
                    .Field<&tokens::Proxy>("Proxy", {.key = "proxy", .toml = "Proxy"}))

namespace {

using controller::internal::Wrap;

// The orchestration layer and gRPC stay quiet: only fatal lines, on standard error, so that
// nothing but the command's own output reaches standard output.
void QuietLogging() {
  cluster::log::SetupSwarmkitLog(
      engine::log::Logger::New({.level = engine::log::Level::kFatal, .sink = engine::log::NewFdSink(STDERR_FILENO)}));
}

// How long the tokens command waits for a controller's socket to appear: long enough for a
// controller that is starting, short enough that a wrong or missing path ends with its error.
constexpr auto kSocketWait = std::chrono::seconds(5);

Status getTokens(const getTokenConfig& cfg, std::ostream& out) {
  QuietLogging();
  auto [ctx, cancel] = platform::core::WithTimeout(Context::Background(), kSocketWait);
  cluster::controller::Socket socket(cfg.Socket);
  auto control = socket.Control(ctx);
  if (!control) return Wrap("unable to initialize Ombrix client", control.error());
  auto ca = socket.CA(ctx);
  if (!ca) return Wrap("unable to initialize Ombrix CA client", ca.error());

  cluster::controller::TokenSource source(*control, *ca);
  auto fetched = cluster::token::Fetch(ctx, source, source);
  if (!fetched) return Wrap("unable to fetch tokens", fetched.error());

  tokens t{.Controller = fetched->Controller.Bytes(), .Proxy = fetched->Proxy.Bytes()};
  const cli::render::EnvNames names{{"Controller", "OMBRIX_CONTROLLER_TOKEN"}, {"Proxy", "OMBRIX_PROXY_TOKEN"}};
  if (auto st = cli::render::Struct(cfg.Format, out, engine::config::parser::Ref(t), names); !st) {
    return Wrap("unable to write tokens", st.error());
  }
  return {};
}

Status runRecover(const getRecoverConfig& cfg) {
  QuietLogging();
  Context ctx = Context::Background();
  auto client = omctl::NewUNIXClient(ctx, cfg.Socket);
  if (!client) return Wrap("unable to connect to the omctl API", client.error());
  if (auto st = (*client)->Recover(ctx); !st) return Wrap("unable to recover node", st.error());
  return {};
}

}  // namespace

std::shared_ptr<Command> NewTokensCmd(const loader::Loaders& loaders, std::ostream& out) {
  auto cfg = std::make_shared<getTokenConfig>();
  auto cmd = std::make_shared<Command>();
  cmd->Name = "tokens";
  cmd->Description = "Get tokens from the cluster";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  cmd->Run = [cfg, &out](const std::vector<std::string>&) { return getTokens(*cfg, out); };
  return cmd;
}

std::shared_ptr<Command> NewRecoverCmd(const loader::Loaders& loaders) {
  auto cfg = std::make_shared<getRecoverConfig>();
  auto cmd = std::make_shared<Command>();
  cmd->Name = "recover";
  cmd->Description = "Recovers a cluster that has lost quorum";
  cmd->Configuration = engine::config::parser::Ref(*cfg);
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  cmd->Run = [cfg](const std::vector<std::string>&) { return runRecover(*cfg); };
  return cmd;
}

}  // namespace ombrix::cmd::ombrix

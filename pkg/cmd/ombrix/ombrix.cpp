/*
 * Builds the command tree and runs it on the process arguments. The builders here give their
 * commands the same loader list and a help function, and the root takes finished child commands,
 * since its help page is made from the same list that is then attached. Output streams are passed
 * down by reference and must outlive the tree.
 */
#include "pkg/cmd/ombrix/ombrix.h"

#include "engine/pkg/log/log.h"
#include "pkg/cli/help/help.h"
#include "pkg/cmd/ombrix/gen/gen.h"
#include "pkg/cmd/ombrix/version/version.h"

namespace ombrix::cmd::ombrix {

using engine::cli::Command;
using platform::core::Status;

// The trim markers swallow the line breaks around the loop, so a hidden command leaves no blank
// line. The root passes no resources, which keeps the Resources part off its page.
const std::string_view kRootHelpTemplate =
    "{{ .Cmd.Name }}\t{{ .Cmd.Description }}\n\nUsage: {{ .Cmd.Name }} [command] [resource] "
    "[flags]\n\nUse \"{{ .Cmd.Name }} [command] --help\" for help on any command.\n{{if "
    ".SubCommands }}\nCommands:\n{{- range $i, $subCmd := .SubCommands }}\n{{- if not "
    "$subCmd.Hidden }}\t{{ $subCmd.Name }}\t{{ $subCmd.Description }}\n{{ else -}} {{- end "
    "-}}\n{{- end}}\n{{- end}}\n{{- if .Resources }}\nResources:\n{{- range $i, $resource := "
    ".Resources }}\n\t{{ $resource.Plural }}{{- range $j, $shortName := $resource.ShortNames "
    "}}, {{ $shortName }}{{- end -}}\n{{ end }}\n{{ end -}}\n";

const std::string_view kGenHelpTemplate =
    "{{ .Cmd.Name }}\t{{ .Cmd.Description }}\n\nUsage: {{ .Cmd.Name }} [resource] "
    "[flags]\n\nUse \"{{ .Cmd.Name }} [resource] --help\" for help on any command.\n{{ if "
    ".Resources }}\nResources:\n{{- range $i, $resource := .Resources }}\n\t{{ "
    "$resource.Singular }}{{range $j, $shortName := $resource.ShortNames }}, {{ $shortName "
    "}}{{end}}\n{{- end}}\n{{- end}}\n";

namespace {

constexpr std::string_view kRootDescription =
    "Ombrix is a clustered HTTP, TCP and UDP reverse proxy and load balancer.\n"
    "Its proxy engine, Drovane, routes and balances the traffic of every proxy node.\n"
    "Complete documentation is available at https://ombrix.dev/docs";

}  // namespace

std::shared_ptr<Command> NewVersionCmd(const loader::Loaders& loaders, std::ostream& out) {
  auto cmd = std::make_shared<Command>();
  cmd->Name = "version";
  cmd->Description = "Print version";
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  // The stream is captured by reference. A failed print returns at once, without the closing
  // newline.
  cmd->Run = [&out](const std::vector<std::string>&) -> Status {
    if (auto st = version::GetPrint(out); !st) return st;
    out << "\n";
    return {};
  };
  return cmd;
}

std::shared_ptr<Command> NewGenCmd(const loader::Loaders& loaders) {
  auto cmd = std::make_shared<Command>();
  cmd->Name = "generate";
  cmd->Description = "Generate assets";
  cmd->Resources = loaders;
  auto resources = gen::NewResources();
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, resources, kGenHelpTemplate);
  for (const auto& r : resources.Gettable()) {
    (void)cmd->AddCommand(r->Get(r->Plural(), loaders));
    // A short name gets a command of its own instead of an alias, so help and errors show the name
    // that was typed. One resource with three short names adds four commands.
    for (const auto& name : r->ShortNames()) (void)cmd->AddCommand(r->Get(name, loaders));
  }
  return cmd;
}

std::shared_ptr<Command> NewRootCmd(const loader::Loaders& loaders, std::ostream& out) {
  // The order here is the order on the help page.
  std::vector<std::shared_ptr<Command>> commands{
      NewControllerCmd(loaders), NewProxyCmd(loaders), NewTokensCmd(loaders, out), NewVersionCmd(loaders, out),
      NewAPIProxyCmd(loaders),   NewGenCmd(loaders),   NewRecoverCmd(loaders),
  };
  auto root = std::make_shared<Command>();
  root->Name = "ombrix";
  root->Description = std::string(kRootDescription);
  root->Resources = loaders;
  root->CustomHelpFunc = cli::help::PrintHelp(commands, std::nullopt, kRootHelpTemplate);
  for (auto& c : commands) (void)root->AddCommand(c);
  return root;
}

int Main(const std::vector<std::string>& args) {
  auto root = NewRootCmd(loader::DefaultLoaders());
  if (auto st = engine::cli::Execute(*root, args); !st) {
    // The logger is fetched after the run, so one that a command installed meanwhile receives the
    // line.
    engine::log::WithoutContext().Info(st.error().What());
    return 1;
  }
  return 0;
}

}  // namespace ombrix::cmd::ombrix

#include "pkg/cmd/ombrix/gen/gen.h"

#include "pkg/cli/help/help.h"

namespace ombrix::cmd::ombrix::gen {

std::shared_ptr<engine::cli::Command> Credentials::Get(const std::string& name,
                                                       const cli::cmd::Loaders& loaders) const {
  auto cmd = std::make_shared<engine::cli::Command>();
  cmd->Name = name;
  cmd->Description = "Create cluster credentials";
  cmd->Resources = loaders;
  cmd->CustomHelpFunc = cli::help::PrintHelp({}, std::nullopt, cli::help::kCommandHelpTemplate);
  // Signing client credentials is a call of the control API that controllers do not serve yet.
  cmd->Run = [](const std::vector<std::string>&) -> platform::core::Status {
    return platform::core::Failf("generating cluster credentials is not built yet");
  };
  return cmd;
}

cli::cmd::Resources NewResources() { return {std::make_shared<Credentials>()}; }

}  // namespace ombrix::cmd::ombrix::gen

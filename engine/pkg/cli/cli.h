// The command tree of the program's command line: a root command with sub-commands, each with
// a description, an option record, the loaders that fill it, and a run function. Execute picks
// the command named by the arguments, runs its loaders in order and then the command; "-h",
// "-help" and "--help" print the command's help page, generated from its option record.
//
//   cli::Command root;
//   root.Name = "ombrix";
//   root.Configuration = parser::Ref(cfg);
//   root.Resources = {flagLoader, envLoader};
//   root.Run = runNode;
//   root.AddCommand(versionCmd);
//   if (auto st = cli::Execute(root, args); !st) { fmt::print("{}\n", st.error()); exit(1); }
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/element.h"
#include "platform/core/result.h"

namespace engine::cli {

struct Command;

// One source of a command's options (the command line, the environment, a file).
class ResourceLoader {
 public:
  virtual ~ResourceLoader() = default;

  // Fills the command's Configuration from the arguments after the command's name. Returns
  // true when the options are complete and later loaders need not run; an error stops the
  // command.
  virtual platform::core::Result<bool> Load(const std::vector<std::string>& args, Command& cmd) = 0;
};

struct Command {
  using RunFunc = std::function<platform::core::Status(const std::vector<std::string>& args)>;
  using HelpFunc = std::function<platform::core::Status(std::ostream& out, const Command& cmd)>;

  // The word that selects the command.
  std::string Name;
  // One line shown in help.
  std::string Description;
  // The option record; none for commands without options.
  config::parser::Element Configuration;
  // Tried in order.
  std::vector<std::shared_ptr<ResourceLoader>> Resources;
  // None for a command that only groups sub-commands.
  RunFunc Run;
  // Replaces the standard help page when set.
  HelpFunc CustomHelpFunc;
  // Left out of the parent's list of commands in help; still runs when named.
  bool Hidden = false;
  // Accepts a first argument that does not begin with "-".
  bool AllowArg = false;

  // Appends a child; a null child does nothing. A child named like its parent is refused.
  platform::core::Status AddCommand(std::shared_ptr<Command> child);

  // The custom help when set, else the standard page.
  platform::core::Status PrintHelp(std::ostream& out) const;

  const std::vector<std::shared_ptr<Command>>& SubCommands() const { return subCommands_; }

 private:
  std::vector<std::shared_ptr<Command>> subCommands_;
};

// Dispatches over the program's arguments (args[0] is the program's name). Help pages go to
// `out`. The caller prints a returned error and exits with a failure code.
platform::core::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out = std::cout);

// The standard help page: fills the option record for help (generator::Generate), lists its
// flags (flag::Encode) and prints the page through a column aligner.
platform::core::Status PrintHelp(std::ostream& out, const Command& cmd);

}  // namespace engine::cli

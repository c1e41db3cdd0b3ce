/*
 * Finds the command that the arguments name and runs it. Execute hands the full argument list to
 * Dispatch, which walks down the tree until no further child matches, then calls Run with the
 * arguments left over. Run answers help requests, lets the loaders fill the options and calls the
 * command's own function. Errors from that step come back through Wrapped, with a command name in
 * front.
 */
#include "engine/pkg/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>

namespace engine::cli {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Status;
using platform::core::Wrapf;

namespace {

bool IsFlag(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

bool IsHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-help" || a == "-h"; });
}

Status Run(Command& cmd, const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty() && !IsFlag(args[0]) && !cmd.AllowArg) {
    (void)cmd.PrintHelp(out);
    return Failf("command not found: {}", args[0]);
  }
  // Checked before the loaders, so help works even where loading the options would fail.
  if (IsHelp(args)) return cmd.PrintHelp(out);
  if (!cmd.Run) {
    (void)cmd.PrintHelp(out);
    return Failf("command {} is not runnable", cmd.Name);
  }
  if (cmd.Configuration) {
    for (const auto& loader : cmd.Resources) {
      auto done = loader->Load(args, cmd);
      if (!done) return Failure(done.error());
      if (*done) break;
    }
  }
  return cmd.Run(args);
}

Status Wrapped(const std::string& name, Status st) {
  if (st) return st;
  return Failure(Wrapf(st.error(), "command {} error: {}", name, st.error().What()));
}

std::vector<std::string> Tail(const std::vector<std::string>& args, size_t from) {
  if (from >= args.size()) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(from), args.end()};
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A child finds its own name in args[1]. For "R g leaf arg", g gets the list unchanged, leaf gets
// {g, leaf, arg}, and its run function gets {arg}.
Status Dispatch(Command& cmd, const std::vector<std::string>& args, bool root, std::ostream& out) {
  if (args.size() == 1) return Wrapped(args[0], Run(cmd, {}, out));
  const auto& children = cmd.SubCommands();
  auto named = [&](const std::string& name) {
    return std::any_of(children.begin(), children.end(), [&](const auto& c) { return c->Name == name; });
  };
  if (root && args[1] != cmd.Name && !named(args[1])) {
    return Wrapped(BaseName(args[0]), Run(cmd, Tail(args, 1), out));
  }
  if (args[1] == cmd.Name && (args.size() < 3 || !named(args[2]))) {
    return Wrapped(cmd.Name, Run(cmd, Tail(args, 2), out));
  }
  if (!children.empty()) {
    for (const auto& child : children) {
      if (child->Name == args[1]) return Dispatch(*child, args, false, out);
      if (args.size() > 2 && child->Name == args[2]) {
        return Dispatch(*child, Tail(args, 1), false, out);
      }
    }
    return Failf("command not found: [{}]", fmt::join(args, " "));
  }
  return Wrapped(cmd.Name, Run(cmd, Tail(args, 1), out));
}

}  // namespace

Status Command::AddCommand(std::shared_ptr<Command> child) {
  if (!child) return {};
  // Dispatch tells a command from its child by name, so the two must differ. Set both names before
  // this call, as later changes are not checked.
  if (child->Name == Name) {
    return Failf("child command cannot have the same name as their parent: {}", child->Name);
  }
  subCommands_.push_back(std::move(child));
  return {};
}

Status Command::PrintHelp(std::ostream& out) const {
  if (CustomHelpFunc) return CustomHelpFunc(out, *this);
  // The qualifier is needed: inside the class the member PrintHelp hides the free function.
  return cli::PrintHelp(out, *this);
}

Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out) {
  // Dispatch reads args[0] and args[1] after testing only for a size of 1, so an empty list must
  // stop here.
  if (args.empty()) return Failf("command not found: []");
  return Dispatch(root, args, true, out);
}

}  // namespace engine::cli

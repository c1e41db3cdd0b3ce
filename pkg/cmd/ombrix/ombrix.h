// The ombrix executable: the root command with its seven commands, run on the process
// arguments. A command's error is logged as one plain info line and the process exits with 1;
// otherwise (also after a printed help) with 0.
//
//   int main(int argc, char** argv) { return ombrix::cmd::ombrix::Main({argv, argv + argc}); }
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/pkg/cli/cli.h"
#include "pkg/cmd/ombrix/loader/loader.h"

namespace ombrix::cmd::ombrix {

// The root's own help page; it lists the commands that are not hidden.
extern const std::string_view kRootHelpTemplate;
// The generate command's help page; it lists the resources with their short names.
extern const std::string_view kGenHelpTemplate;

// "version": prints the release block and a newline to `out`.
std::shared_ptr<engine::cli::Command> NewVersionCmd(const loader::Loaders& loaders, std::ostream& out = std::cout);

// "generate": not runnable itself; one sub-command per resource name and short name.
std::shared_ptr<engine::cli::Command> NewGenCmd(const loader::Loaders& loaders);

// "tokens": prints the cluster's join tokens; "recover": restarts the local controller as a
// new cluster from its own state.
std::shared_ptr<engine::cli::Command> NewTokensCmd(const loader::Loaders& loaders, std::ostream& out = std::cout);
std::shared_ptr<engine::cli::Command> NewRecoverCmd(const loader::Loaders& loaders);

// "controller": a manager node of the cluster serving the control API; "proxy": a worker node
// in the ingress or mesh role; "api-proxy" (hidden): a TCP forwarder to the controllers' API.
std::shared_ptr<engine::cli::Command> NewControllerCmd(const loader::Loaders& loaders);
std::shared_ptr<engine::cli::Command> NewProxyCmd(const loader::Loaders& loaders);
std::shared_ptr<engine::cli::Command> NewAPIProxyCmd(const loader::Loaders& loaders);

// The root "ombrix" with controller, proxy, tokens, version, api-proxy (hidden), generate and
// recover, in this order.
std::shared_ptr<engine::cli::Command> NewRootCmd(const loader::Loaders& loaders, std::ostream& out = std::cout);

// Runs the tree on the arguments (program path first); the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace ombrix::cmd::ombrix

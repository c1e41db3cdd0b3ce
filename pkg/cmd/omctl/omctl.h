// omctl, the operator's command-line client of the control API: one command per operation,
// reaching the local controller's socket or, with a cluster file, the controllers' TCP API with
// the file's client certificate. It adds nothing of its own beyond calling the API and printing
// the result.
//
//   omctl apply dynamic --file=routes.yaml
//   omctl backup --file=cluster.tar --clusterfile=prod.yaml
//   omctl get nodes --roles=ingress
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/cli/cli.h"
#include "pkg/cmd/ombrix/loader/loader.h"

namespace ombrix::cmd::omctl {

std::shared_ptr<engine::cli::Command> NewRootCmd(const ::ombrix::cmd::ombrix::loader::Loaders& loaders,
                                                 std::ostream& out = std::cout);

// Runs the command tree over the program's arguments; the process's exit code.
int Main(const std::vector<std::string>& args);

}  // namespace ombrix::cmd::omctl

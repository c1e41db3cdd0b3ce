// The engine harness: the engine of a proxy node driven by a static and a dynamic
// configuration file. It opens the static file's entry points, applies the dynamic file
// (provider "harness") through the configuration watcher and the router factory, and applies
// it again whenever the file changes, exactly as a proxy node applies its providers' updates.
//
// Beside the dynamic file it runs the internal provider, so that the static API, ping, metrics
// and REST sections put their internal services on their entry points as in a proxy node;
// --dashboard names the directory of the dashboard's files that "dashboard@internal" serves.
//
//   engine-harness --static static.yaml --dynamic dynamic.yaml [--workers 4] [--runtime-out rt.json]
//                  [--dashboard pkg/drovane/api/dashboard/webui]
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace engine::cmd::harness {

struct Options {
  std::string staticFile;
  std::string dynamicFile;
  std::size_t workers = 0;  // data-plane loops; 0: one per CPU
  // When set, the runtime configuration of every applied dynamic configuration is written
  // there as JSON (replaced whole, so a reader never sees half a file).
  std::string runtimeOut;
  // The directory of the dashboard's files; without it the dashboard has no files, which the
  // engine API logs as "No assets for dashboard" when the dashboard is on.
  std::string dashboardDir;
};

// Parses the command line; fails with a usage message.
platform::core::Result<Options> ParseArgs(const std::vector<std::string>& args);

// Runs until SIGINT or SIGTERM; returns the process exit status. Logs to standard error.
int Run(const Options& options);

}  // namespace engine::cmd::harness

// The engine harness: the engine of a proxy node driven by a static and a dynamic
// configuration file. It opens the static file's entry points, applies the dynamic file
// (provider "harness") through the configuration watcher and the router factory, and applies
// it again whenever the file changes, exactly as a proxy node applies its providers' updates.
//
//   engine-harness --static static.yaml --dynamic dynamic.yaml [--workers 4] [--runtime-out rt.json]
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
};

// Parses the command line; fails with a usage message.
platform::core::Result<Options> ParseArgs(const std::vector<std::string>& args);

// Runs until SIGINT or SIGTERM; returns the process exit status. Logs to standard error.
int Run(const Options& options);

}  // namespace engine::cmd::harness

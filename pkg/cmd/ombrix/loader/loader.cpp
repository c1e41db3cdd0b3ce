/*
 * Each loader reports whether it took over: true after it has decoded its source into the
 * command's options, false when its source holds nothing for them, and a failure when decoding
 * breaks. An empty source thus leaves the options untouched for the next loader in the list.
 */
#include "pkg/cmd/ombrix/loader/loader.h"

#include <unistd.h>

#include "engine/pkg/config/env/env.h"
#include "engine/pkg/config/flag/flag.h"

extern char** environ;

namespace ombrix::cmd::ombrix::loader {

using platform::core::Failf;
using platform::core::Result;

Result<bool> Flag::Load(const std::vector<std::string>& args, engine::cli::Command& cmd) {
  if (args.empty()) return false;
  if (auto st = engine::config::flag::Decode(args, cmd.Configuration); !st) {
    return Failf("failed to decode configuration from flags: {}", st.error().What());
  }
  return true;
}

Env::Env(Environment environment) : environment_(std::move(environment)) {}

std::vector<std::string> Env::ProcessEnvironment() {
  std::vector<std::string> out;
  // The array ends with a null pointer and may itself be null, which gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<bool> Env::Load(const std::vector<std::string>&, engine::cli::Command& cmd) {
  // The source is called on each load, and OMBRIX_OTHER=1 alone counts as nothing found when no
  // option has that name.
  auto vars = engine::config::env::FindPrefixedEnvVars(environment_(), kEnvPrefix, cmd.Configuration);
  if (vars.empty()) return false;
  if (auto st = engine::config::env::Decode(vars, kEnvPrefix, cmd.Configuration); !st) {
    return Failf("failed to decode configuration from environment variables: {} ", st.error().What());
  }
  return true;
}

Loaders DefaultLoaders() { return {std::make_shared<Flag>(), std::make_shared<Env>()}; }

}  // namespace ombrix::cmd::ombrix::loader

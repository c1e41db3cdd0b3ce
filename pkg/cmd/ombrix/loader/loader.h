// The two sources of a command's options, tried in this order: the command-line flags when any
// argument is given, otherwise the OMBRIX_ environment variables. The two never mix.
//
//   cmd->Resources = {std::make_shared<loader::Flag>(), std::make_shared<loader::Env>()};
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/pkg/cli/cli.h"

namespace ombrix::cmd::ombrix::loader {

// Decodes every argument as a flag into the command's options; not done without arguments.
class Flag : public engine::cli::ResourceLoader {
 public:
  platform::core::Result<bool> Load(const std::vector<std::string>& args, engine::cli::Command& cmd) override;
};

// Decodes the environment variables named "OMBRIX_" and an upper-case top-level option name
// (and everything below it); not done when there are none. The arguments are not read.
class Env : public engine::cli::ResourceLoader {
 public:
  using Environment = std::function<std::vector<std::string>()>;

  // The process environment unless another source is given.
  explicit Env(Environment environment = ProcessEnvironment);

  platform::core::Result<bool> Load(const std::vector<std::string>& args, engine::cli::Command& cmd) override;

  // The process environment as "NAME=VALUE" entries.
  static std::vector<std::string> ProcessEnvironment();

 private:
  Environment environment_;
};

// The prefix of every option's environment variable.
inline constexpr std::string_view kEnvPrefix = "OMBRIX_";

using Loaders = std::vector<std::shared_ptr<engine::cli::ResourceLoader>>;

// [Flag, Env]: the list handed to every command.
Loaders DefaultLoaders();

}  // namespace ombrix::cmd::ombrix::loader

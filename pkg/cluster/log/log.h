// Logging of a cluster node: the main logger (the program's own lines, also installed as the
// engine's process-wide logger) and the orchestration logger (the orchestration layer's and
// gRPC's lines), built from the node command's log options.
//
//   auto loggers = log::CreateLoggers(cfg.Log);
//   if (!loggers) return Failure(loggers.error());
//   log::SetupSwarmkitLog(loggers->orchestration);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/log/logger.h"
#include "platform/core/result.h"

namespace ombrix::cluster::log {

using engine::log::Level;
using engine::log::Logger;

// The log options of the node commands; every field empty means the defaults.
struct Config {
  // One to three level words: the main logger's, one that is checked only, and the
  // orchestration logger's (defaults info and fatal).
  std::string Level{};
  // Both loggers write here; a path ending in "/" means "ombrix.log" in that directory;
  // standard output when empty.
  std::string FilePath{};
  // "json" selects JSON lines; anything else text lines.
  std::string Format{};
  bool operator==(const Config&) const = default;
};
const engine::config::parser::TypeInfo& DescribeType(const Config*);

// The file written when FilePath names a directory.
inline constexpr std::string_view kDefaultFileName = "ombrix.log";

struct Loggers {
  Logger main;
  Logger orchestration;
};

// Builds both loggers and makes the main one the process-wide logger. Fails on a bad level
// list (the parser's error) or an unusable file ("could not open file for logging").
platform::core::Result<Loggers> CreateLoggers(const std::optional<Config>& config);

// The main, the checked-only and the orchestration level of a level list.
platform::core::Result<std::tuple<Level, Level, Level>> ParseLogLevels(std::string_view text);

// Routes the orchestration layer's lines and gRPC's (with "module"="grpc") to `entry`,
// process-wide, until called again.
void SetupSwarmkitLog(const Logger& entry);

}  // namespace ombrix::cluster::log

/*
 * Builds the node's two loggers from a level text, a format and an optional file path, and routes
 * the orchestration layer's messages into a given logger. CreateLoggers parses the levels, opens
 * the output and then makes both loggers over a single shared sink, so their lines end up in the
 * same place. SetupSwarmkitLog needs a finished logger: it turns that logger's level into
 * thresholds for gRPC and the layer, and installs a callback that converts each message back.
 */
#include "pkg/cluster/log/log.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "platform/orchestration/logsink/logsink.h"

namespace ombrix::cluster::log {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
namespace logsink = platform::orchestration::logsink;

OMBRIX_DESCRIBE(Config, "log.Config",
                .Field<&Config::Level>("Level",
                                       {.key = "level", .description = "Log level set to restrict logs to logs."})
                    .Field<&Config::FilePath>("FilePath",
                                              {.key = "filePath",
                                               .description = "Log file path. Stdout is used when omitted or empty."})
                    .Field<&Config::Format>("Format", {.key = "format", .description = "Log format: json | common"}))

namespace {

// The log file, shared by both loggers and kept open for the life of the process (every line
// is one write, so nothing is lost when the process ends without closing it).
class FileSink : public engine::log::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd), out_(engine::log::NewFdSink(fd)) {}
  ~FileSink() override { ::close(fd_); }
  // Two copies would close the same descriptor twice.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void Write(std::string_view line) override { out_->Write(line); }

 private:
  int fd_;
  std::shared_ptr<engine::log::Sink> out_;
};

Result<std::shared_ptr<engine::log::Sink>> OpenLogFile(std::string path) {
  // A path ending in a slash names a directory, so the default file name is added.
  if (path.ends_with('/')) path += kDefaultFileName;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Failf("unable to create {}: {}", dir.string(), ec.message());
    // create_directories makes them 0777 before the mask; the log directory is 0755.
    ::chmod(dir.c_str(), 0755);
  }
  // With O_APPEND each write goes to the end of the file, so a restart keeps the earlier lines.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("unable to open {}: {}", path, std::strerror(errno));
  return std::shared_ptr<engine::log::Sink>(std::make_shared<FileSink>(fd));
}

logsink::Level SinkLevel(Level level) {
  switch (level) {
    case Level::kTrace:
      return logsink::Level::kTrace;
    case Level::kDebug:
      return logsink::Level::kDebug;
    case Level::kInfo:
      return logsink::Level::kInfo;
    case Level::kWarn:
      return logsink::Level::kWarn;
    default:
      // Panic and fatal: nothing of the layer is that severe, the logger drops what comes.
      return logsink::Level::kError;
  }
}

// The reverse of SinkLevel for the five levels listed, used when the layer's messages are written.
Level EngineLevel(logsink::Level level) {
  switch (level) {
    case logsink::Level::kError:
      return Level::kError;
    case logsink::Level::kWarn:
      return Level::kWarn;
    case logsink::Level::kInfo:
      return Level::kInfo;
    case logsink::Level::kDebug:
      return Level::kDebug;
    case logsink::Level::kTrace:
      return Level::kTrace;
  }
  return Level::kTrace;
}

}  // namespace

// Splits at commas and fills the places left out with fatal: "debug, warn" gives debug, warn,
// fatal. The words are trimmed before parsing, while an error quotes the untrimmed piece. An empty
// piece, as after a trailing comma, still goes to ParseLevel and is not skipped.
Result<std::tuple<Level, Level, Level>> ParseLogLevels(std::string_view text) {
  if (text.empty()) return std::tuple{Level::kInfo, Level::kFatal, Level::kFatal};
  std::vector<Level> levels;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view raw = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::string_view word = raw;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    auto level = engine::log::ParseLevel(word);
    if (!level) {
      return Failure(platform::core::Wrapf(level.error(), "unable to parse level {:?}: {}", std::string(raw),
                                           level.error().What()));
    }
    levels.push_back(*level);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  switch (levels.size()) {
    case 1:
      return std::tuple{levels[0], Level::kFatal, Level::kFatal};
    case 2:
      return std::tuple{levels[0], levels[1], Level::kFatal};
    case 3:
      return std::tuple{levels[0], levels[1], levels[2]};
    default:
      return Failf("invalid amount of levels provided");
  }
}

Result<Loggers> CreateLoggers(const std::optional<Config>& config) {
  Config cfg = config.value_or(Config{});
  auto stderr_sink = engine::log::NewFdSink(STDERR_FILENO);
  // The configured level and output are not known yet, so a bad level text is reported on stderr.
  Logger early = Logger::New({.level = Level::kInfo, .sink = stderr_sink});

  auto levels = ParseLogLevels(cfg.Level);
  if (!levels) {
    early.WithError(levels.error()).Error("unable to parse log level");
    return Failure(levels.error());
  }
  // The second level is parsed and must be valid, but neither logger uses it.
  auto [main_level, ignored, orchestration_level] = *levels;
  (void)ignored;

  std::shared_ptr<engine::log::Sink> sink = engine::log::NewFdSink(STDOUT_FILENO);
  if (!cfg.FilePath.empty()) {
    auto file = OpenLogFile(cfg.FilePath);
    if (!file) {
      // The sink is still stdout here. The cause goes into this log line only; the returned error
      // carries just the general text.
      Logger::New({.level = main_level, .sink = sink}).WithError(file.error()).Error("could not open file for logging");
      return Failure(Error("could not open file for logging"));
    }
    sink = *file;
  }
  // Anything but the exact text "json", including an empty value, selects plain text.
  auto format = cfg.Format == "json" ? engine::log::Format::kJSON : engine::log::Format::kText;
  Loggers out{
      .main = Logger::New({.level = main_level, .format = format, .sink = sink}),
      .orchestration = Logger::New({.level = orchestration_level, .format = format, .sink = sink}),
  };
  // Set after the steps that can return an error, so a failed call does not replace the current
  // logger.
  engine::log::SetLogger(out.main);
  return out;
}

void SetupSwarmkitLog(const Logger& entry) {
  // gRPC filters its own lines by severity before they reach the sink: let through what the
  // entry's level would write.
  Level level = entry.GetLevel();
  // A higher Level is more verbose: debug maps to gRPC's debug, info to its info, and whatever is
  // below info to error.
  gpr_set_log_verbosity(level >= Level::kDebug  ? GPR_LOG_SEVERITY_DEBUG
                        : level >= Level::kInfo ? GPR_LOG_SEVERITY_INFO
                                                : GPR_LOG_SEVERITY_ERROR);
  // The callback holds its own copy of the logger, so it does not depend on the caller's
  // reference. Both thresholds are computed once, at this call.
  logsink::SetSink(
      [entry](logsink::Level l, std::string_view message, const logsink::Fields& fields) {
        engine::log::Fields extra;
        for (const auto& [k, v] : fields) extra[k] = v;
        entry.WithFields(extra).Log(EngineLevel(l), message);
      },
      SinkLevel(level));
}

}  // namespace ombrix::cluster::log

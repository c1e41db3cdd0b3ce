// Logger: the engine's structured logger. Levels, fields carried by child loggers, text lines
// with full timestamps or JSON lines, one lock per write.
//
//   Logger logger = Logger::New(LoggerOptions{.format = Format::kJSON});
//   logger.WithField("entryPointName", "web").Infof("Starting {}", name);
//
// A Logger is an immutable value: WithField/WithFields/WithError return a child that carries
// the parent's fields plus the new ones (a key set again replaces the parent's value). Copies
// share the output and the level, which SetLevel changes for all of them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace engine::log {

// Callers pass levels by these numbers; a lower number is more severe, and a logger set to
// level n emits entries of level n and below.
enum class Level : int {
  kPanic = 0,  // logged, then the calling task fails with PanicError
  kFatal = 1,  // logged, then the process exits with status 1
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

std::string_view LevelName(Level level);
// Accepts "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in any case.
platform::core::Result<Level> ParseLevel(std::string_view text);

using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
using Fields = std::map<std::string, FieldValue, std::less<>>;

// The field key under which WithError stores the error's text.
inline constexpr std::string_view kErrorKey = "error";

enum class Format {
  kText,  // time="2026-12-15T19:22:44Z" level=info msg="Starting" entryPointName=web
  kJSON,  // {"entryPointName":"web","level":"info","msg":"Starting","time":"..."}
};

// Where finished lines go. Write is called with one complete line (with its newline) and must be
// safe to call from many threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (not owned), one lock per write.
std::shared_ptr<Sink> NewFdSink(int fd);
// Keeps lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Thrown after a Panic entry is logged; the task runner at the top of a task catches it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoggerOptions {
  Level level = Level::kInfo;
  Format format = Format::kText;
  std::shared_ptr<Sink> sink;  // standard output when empty
  bool timestamps = true;
};

class PipeWriter;

class Logger {
 public:
  static Logger New(LoggerOptions options = {});

  Level GetLevel() const { return static_cast<Level>(core_->level.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) const { core_->level.store(static_cast<int>(level)); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= core_->level.load(std::memory_order_relaxed); }

  Logger WithField(std::string key, FieldValue value) const;
  Logger WithFields(Fields fields) const;
  Logger WithError(const platform::core::Error& err) const;

  // Writes one entry at `level` if the level is enabled (panic and fatal always act).
  void Log(Level level, std::string_view message) const;

  // Print forms: values joined as text; f forms: a libfmt format; ln forms: values joined by
  // blanks. Print logs at info; Warning is Warn.
#define OMBRIX_LOG_LEVEL_METHODS(Name, LEVEL)                                                                \
  template <typename... A>                                                                                   \
  void Name(const A&... values) const {                                                                      \
    if (Enabled(LEVEL) || LEVEL <= Level::kFatal) Log(LEVEL, Join("", values...));                           \
  }                                                                                                          \
  template <typename... A>                                                                                   \
  void Name##f(fmt::format_string<A...> format, A&&... args) const {                                         \
    if (Enabled(LEVEL) || LEVEL <= Level::kFatal) Log(LEVEL, fmt::format(format, std::forward<A>(args)...)); \
  }                                                                                                          \
  template <typename... A>                                                                                   \
  void Name##ln(const A&... values) const {                                                                  \
    if (Enabled(LEVEL) || LEVEL <= Level::kFatal) Log(LEVEL, Join(" ", values...));                          \
  }
  OMBRIX_LOG_LEVEL_METHODS(Trace, Level::kTrace)
  OMBRIX_LOG_LEVEL_METHODS(Debug, Level::kDebug)
  OMBRIX_LOG_LEVEL_METHODS(Info, Level::kInfo)
  OMBRIX_LOG_LEVEL_METHODS(Print, Level::kInfo)
  OMBRIX_LOG_LEVEL_METHODS(Warn, Level::kWarn)
  OMBRIX_LOG_LEVEL_METHODS(Warning, Level::kWarn)
  OMBRIX_LOG_LEVEL_METHODS(Error, Level::kError)
  OMBRIX_LOG_LEVEL_METHODS(Fatal, Level::kFatal)
  OMBRIX_LOG_LEVEL_METHODS(Panic, Level::kPanic)
#undef OMBRIX_LOG_LEVEL_METHODS

  // A writer whose every line is logged at `level` by this logger.
  std::shared_ptr<PipeWriter> WriterLevel(Level level) const;

  // The parent's fields with this logger's over them.
  const Fields& GetFields() const;

 private:
  // A logger's own fields over its parent's, which it shares: a child copies nothing of the
  // parent's (a configuration makes a logger per router and per service, and few of them ever
  // write). The merged fields are made once, when a line or GetFields first needs them.
  struct FieldSet;
  struct Core {
    std::atomic<int> level;
    Format format;
    std::shared_ptr<Sink> sink;
    bool timestamps;
  };
  Logger(std::shared_ptr<Core> core, std::shared_ptr<const FieldSet> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}

  template <typename... A>
  static std::string Join(std::string_view sep, const A&... values) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : std::string(sep)), fmt::format_to(std::back_inserter(out), "{}", values), first = false),
     ...);
    return out;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<const FieldSet> fields_;
};

// Formats one entry as a line (with its newline); exposed for the access log and tests.
std::string FormatEntry(Format format, bool timestamps, Level level, std::string_view message, const Fields& fields);

}  // namespace engine::log

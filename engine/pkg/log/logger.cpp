/*
 * Builds loggers, turns their entries into text or JSON lines and hands those to a sink. A logger
 * is a pair of shared pointers: a core with level, format and sink, common to a logger and its
 * children, and a chain of field sets in which a child points to its parent. Log checks the level,
 * merges the chain on first need, formats the line and makes one Write call on the sink. Fatal and
 * panic then end the process or throw, whether or not the line was written.
 */
#include "engine/pkg/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "engine/pkg/log/pipe_writer.h"
#include "platform/core/json_string.h"
#include "platform/core/scalar_text.h"
#include "platform/core/strings.h"

namespace engine::log {
namespace {

// Holds the lock until the whole line is out, so lines from several threads do not mix even when
// the system accepts one in pieces. The descriptor stays open when the sink goes away.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing log output
      // write may take fewer bytes than asked; the loop goes on with the rest.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Log lines keep '<', '>' and '&' as they are.
void AppendJSONString(std::string& out, std::string_view s) { platform::core::AppendJSONString(out, s, false); }

// Text values are quoted when they would otherwise be ambiguous in a key=value line.
bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that the key is not left with nothing after its equals
  // sign.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+' || c == ':';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendJSONString(out, s);
  } else {
    out += s;
  }
}

std::string ValueText(const FieldValue& v) { return platform::core::ScalarText(v); }

void AppendJSONValue(std::string& out, const FieldValue& v) {
  // Strings alone need quotes and escapes; numbers and bools go out as their bare text, so 2 and
  // true keep their JSON types.
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendJSONString(out, *s);
  } else {
    out += ValueText(v);
  }
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form fills a local tm, so threads that log at the same time share no buffer. The
  // time is UTC, as the Z in the format says.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached by a number cast to Level that matches no enumerator, such as 9.
  return "unknown";
}

platform::core::Result<Level> ParseLevel(std::string_view text) {
  // Compares in lower case, but the error below quotes the text as the caller gave it.
  const std::string lower = platform::core::ToLower(text);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return platform::core::Failf("not a valid log level: {:?}", text);
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads keep
  // writing.
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::string FormatEntry(Format format, bool timestamps, Level level, std::string_view message, const Fields& fields) {
  std::string out;
  // A rough size guess to save reallocations; a longer line still grows as needed.
  out.reserve(96 + message.size() + fields.size() * 24);
  if (format == Format::kJSON) {
    // Keys in sorted order, the entry's own keys among them.
    Fields all = fields;
    // Overwrites a caller's field of the same name, so the JSON object has one level, one msg and,
    // with timestamps on, one time.
    all.insert_or_assign("level", std::string(LevelName(level)));
    all.insert_or_assign("msg", std::string(message));
    if (timestamps) all.insert_or_assign("time", Timestamp());
    out += '{';
    bool first = true;
    for (const auto& [k, v] : all) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      AppendJSONValue(out, v);
    }
    out += "}\n";
    return out;
  }
  if (timestamps) {
    out += "time=\"";
    out += Timestamp();
    out += "\" ";
  }
  out += "level=";
  out += LevelName(level);
  out += " msg=";
  AppendJSONString(out, message);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendTextValue(out, ValueText(v));
  }
  out += '\n';
  return out;
}

Logger Logger::New(LoggerOptions options) {
  auto core = std::make_shared<Core>();
  core->level.store(static_cast<int>(options.level));
  core->format = options.format;
  core->sink = options.sink ? std::move(options.sink) : NewFdSink(STDOUT_FILENO);
  core->timestamps = options.timestamps;
  // The root has a field set too, though an empty one, so fields_ can be followed without a null
  // check.
  return Logger(std::move(core), std::make_shared<const FieldSet>(nullptr, Fields()));
}

// One link in the chain of fields. A child shares ownership of its parent, so the chain outlives
// the loggers that built it.
struct Logger::FieldSet {
  FieldSet(std::shared_ptr<const FieldSet> parent, Fields own) : parent(std::move(parent)), own(std::move(own)) {}

  // Safe from any thread: a logger is shared by the tasks that write through it.
  const Fields& Merged() const {
    if (!parent) return own;
    // A link that adds nothing passes on its parent's map and makes no copy.
    if (own.empty()) return parent->Merged();
    // The first caller builds the map while others wait; afterwards it is not changed, so the
    // returned reference can be read without a lock as long as this link lives. The recursive call
    // uses the parent's own flag, not this one.
    std::call_once(once, [this] {
      merged = parent->Merged();
      // Own values go in last and so replace the parent's: routerName=b above and routerName=c
      // here give c.
      for (const auto& [k, v] : own) merged.insert_or_assign(k, v);
    });
    return merged;
  }

  const std::shared_ptr<const FieldSet> parent;  // null at the root
  const Fields own;
  mutable std::once_flag once;
  mutable Fields merged;
};

Logger Logger::WithField(std::string key, FieldValue value) const {
  Fields own;
  own.insert_or_assign(std::move(key), std::move(value));
  return WithFields(std::move(own));
}

Logger Logger::WithFields(Fields more) const {
  // The child gets the same core, so a later SetLevel on either logger applies to both.
  return Logger(core_, std::make_shared<const FieldSet>(fields_, std::move(more)));
}

const Fields& Logger::GetFields() const { return fields_->Merged(); }

Logger Logger::WithError(const platform::core::Error& err) const {
  return WithField(std::string(kErrorKey), err.What());
}

void Logger::Log(Level level, std::string_view message) const {
  if (Enabled(level)) {
    core_->sink->Write(FormatEntry(core_->format, core_->timestamps, level, message, fields_->Merged()));
  }
  // Outside the level check on purpose: with the level at panic (0), a fatal entry (1) is not
  // written but the process still exits.
  if (level == Level::kFatal) std::exit(1);
  if (level == Level::kPanic) throw PanicError(std::string(message));
}

std::shared_ptr<PipeWriter> Logger::WriterLevel(Level level) const {
  // The callback keeps its own copy because the reader thread is detached and may run after this
  // Logger is gone.
  Logger self = *this;
  auto w = PipeWriter::Open([self, level](std::string_view line) { self.Log(level, line); }, 65536);
  // A failed Open becomes a null pointer and its error text is dropped, so callers must test the
  // result.
  return w ? *w : nullptr;
}

}  // namespace engine::log

/*
 * Keeps the process-wide logger behind an atomic shared pointer and derives the others from it.
 * With stores an extended logger in a child context, and FromContext finds it there or falls back
 * to the process-wide one.
 */
#include "engine/pkg/log/log.h"

#include <atomic>

namespace engine::log {
namespace {

// The process-wide logger: the only global mutable state of the program.
std::atomic<std::shared_ptr<const Logger>>& ProcessLogger() {
  // Built on first use, so a call during static initialisation already finds a logger.
  static std::atomic<std::shared_ptr<const Logger>> logger{std::make_shared<const Logger>(Logger::New())};
  return logger;
}

const platform::core::ContextKey<Logger> kLoggerKey;

}  // namespace

// Returns a copy; the loaded pointer keeps the old logger alive while it is copied, even if
// SetLogger replaces it meanwhile.
Logger WithoutContext() { return *ProcessLogger().load(std::memory_order_acquire); }

void SetLogger(Logger logger) {
  ProcessLogger().store(std::make_shared<const Logger>(std::move(logger)), std::memory_order_release);
}

Level GetLevel() { return WithoutContext().GetLevel(); }

FieldSetter Str(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Fields& fields) { fields.insert_or_assign(key, value); };
}

platform::core::Context With(const platform::core::Context& ctx, std::initializer_list<FieldSetter> setters) {
  Fields fields;
  for (const auto& set : setters) set(fields);
  return ctx.WithValue(kLoggerKey, FromContext(ctx).WithFields(std::move(fields)));
}

Logger FromContext(const platform::core::Context& ctx) {
  if (const Logger* l = ctx.Value(kLoggerKey)) return *l;
  return WithoutContext();
}

std::shared_ptr<PipeWriter> CustomWriterLevel(int level, std::size_t max_line) {
  PipeWriter::LineFn print;
  if (level >= 0 && level <= 5) {
    auto lvl = static_cast<Level>(level);
    // Read anew for every line, so a later SetLogger takes effect.
    print = [lvl](std::string_view line) { WithoutContext().Log(lvl, line); };
  } else {
    // Captured once, so a later SetLogger does not reach this writer, unlike in the branch above.
    Logger bound = WithoutContext();
    print = [bound](std::string_view line) { bound.Print(line); };
  }
  auto w = PipeWriter::Open(std::move(print), max_line);
  // A failed open is logged and gives null, so callers must test the result before writing.
  if (!w) {
    Errorf("{}", w.error());
    return nullptr;
  }
  return *w;
}

}  // namespace engine::log

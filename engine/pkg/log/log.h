// The one door through which engine components log: the process-wide logger, the logger a
// context carries, and free functions that always go to the process-wide logger.
//
//   Context ctx = log::With(parent, log::Str("routerName", name));
//   log::FromContext(ctx).Error("unable to build router");   // carries routerName
//   log::Infof("Starting provider {}", name);                 // process-wide logger
#pragma once

#include <functional>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/log/pipe_writer.h"
#include "platform/core/context.h"

namespace engine::log {

// The process-wide logger current now. At start it writes text at info level to standard
// output.
Logger WithoutContext();

// Replaces the process-wide logger; done once by the node start-up before engine tasks start.
void SetLogger(Logger logger);

// The level of the process-wide logger.
Level GetLevel();

using FieldSetter = std::function<void(Fields&)>;

// A setter that puts `value` under `key`.
FieldSetter Str(std::string key, std::string value);

// A child context whose logger is FromContext(ctx) with the setters' fields added, applied in
// order (a later setter of the same key wins). `ctx` is unchanged.
platform::core::Context With(const platform::core::Context& ctx, std::initializer_list<FieldSetter> setters);
template <typename... S>
platform::core::Context With(const platform::core::Context& ctx, S&&... setters) {
  return With(ctx, {FieldSetter(std::forward<S>(setters))...});
}

// The logger stored in the context, else the process-wide logger current now.
Logger FromContext(const platform::core::Context& ctx);

// Free functions of older call sites: each reads the process-wide logger at the call.
#define OMBRIX_LOG_FREE(Name)                                   \
  template <typename... A>                                      \
  void Name(const A&... values) {                               \
    WithoutContext().Name(values...);                           \
  }                                                             \
  template <typename... A>                                      \
  void Name##f(fmt::format_string<A...> format, A&&... args) {  \
    WithoutContext().Name##f(format, std::forward<A>(args)...); \
  }
OMBRIX_LOG_FREE(Debug)
OMBRIX_LOG_FREE(Info)
OMBRIX_LOG_FREE(Warn)
OMBRIX_LOG_FREE(Error)
OMBRIX_LOG_FREE(Panic)
OMBRIX_LOG_FREE(Fatal)
#undef OMBRIX_LOG_FREE

// A writer whose lines are logged at `level`: levels 0-5 through the free functions (so the
// process-wide logger is read for every line), any other level through the Print operation of
// the process-wide logger current at this call. A line with its line end must fit into 65,536
// bytes, or `max_line` when that is larger; a longer line ends the reading, logs "Error while
// reading from Writer: %s" and makes later writes fail.
std::shared_ptr<PipeWriter> CustomWriterLevel(int level, std::size_t max_line);

}  // namespace engine::log

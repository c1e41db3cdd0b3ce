// Panic recovery: the handler in front of every entry point's rule router. A failure (an
// exception) escaping the handlers below becomes a log line and, unless it is the abort signal,
// a 500 answer; it never reaches the HTTP server.
//
//   HandlerPtr h = recovery::New(ctx, router, "drovane-internal-recovery");
#pragma once

#include <exception>
#include <string>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace engine::middlewares::recovery {

// The value a handler raises to abandon a response on purpose (for instance when a proxied
// body breaks off after the header was sent): logged at debug level, answered with nothing.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

// The largest stack text logged for a crash.
inline constexpr std::size_t kStackLimit = 65536;

// Never fails; logs "Creating middleware" (type "Recovery").
platform::http::HandlerPtr New(const platform::core::Context& ctx, platform::http::HandlerPtr next, std::string name);

// True unless the raised value is the abort signal.
bool shouldLogPanic(const std::exception_ptr& raised);

// Cuts a stack text to kStackLimit bytes.
std::string TruncateStack(std::string stack);

}  // namespace engine::middlewares::recovery

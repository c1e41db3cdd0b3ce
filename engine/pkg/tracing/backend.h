// The interface every tracing backend's settings record implements (datadog::Config,
// jaeger::Config, ...). Apart from tracing.h so that the records, which the static
// configuration holds and most of the engine includes, name it without the span helpers and
// the HTTP request they pull in.
//
//   struct Config final : Backend {
//     platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
//   };
#pragma once

#include <memory>
#include <string>

#include "platform/core/result.h"

namespace platform::tracing {
class Tracer;
class Closer;
struct SpanData;
}  // namespace platform::tracing

namespace engine::tracing {

// What Setup returns: the backend's tracer, already the process-wide tracer, and what must be
// closed when tracing ends (or none).
struct SetupResult {
  std::shared_ptr<platform::tracing::Tracer> tracer;
  std::shared_ptr<platform::tracing::Closer> closer;
};

// A backend's settings: Setup builds the backend's tracer for a service and makes it the
// process-wide tracer.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::core::Result<SetupResult> Setup(const std::string& serviceName) const = 0;
};

}  // namespace engine::tracing

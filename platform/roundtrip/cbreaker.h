// CircuitBreaker: watches the answers of the handler behind it and, while its condition over
// their recent statistics holds, answers with a fallback handler instead.
//
//   auto cb = NewCircuitBreaker(next, "NetworkErrorRatio() > 0.5", {.fallback = fallback});
//
// States: standby (everything passes) -> tripped when the condition holds at a check (at most
// one check every 100 ms, after a request) -> after the tripped period, recovering: a share of
// requests that grows from 0 to one half over the recovery period passes -> standby. While
// recovering a check can trip it again. Statistics: answers, network errors (502, 504) and
// answers per status over the last ten seconds; durations over the last minute.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/handler.h"
#include "platform/memmetrics/memmetrics.h"

namespace platform::roundtrip {

struct CircuitBreakerOptions {
  http::HandlerPtr fallback{};  // required
  std::chrono::nanoseconds tripped_period = std::chrono::seconds(10);
  std::chrono::nanoseconds recovery_period = std::chrono::seconds(10);
  std::chrono::nanoseconds check_period = std::chrono::milliseconds(100);
  memmetrics::Clock clock{};  // none: the steady clock
};

// Fails with the parser's error for an expression that does not parse.
core::Result<http::HandlerPtr> NewCircuitBreaker(http::HandlerPtr next, std::string_view expression,
                                                 CircuitBreakerOptions options);

}  // namespace platform::roundtrip

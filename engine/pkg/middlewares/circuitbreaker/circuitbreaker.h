// Circuit breaker: answers 503 "Service Unavailable" itself while an expression over the recent
// answers of the handlers behind it holds (NetworkErrorRatio() > 0.5, ...), then lets a growing
// share of requests through until it is back in standby.
//
//   auto h = circuitbreaker::New(ctx, next, {.Expression = "NetworkErrorRatio() > 0.30"}, "cb@file");
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/context.h"
#include "platform/core/quote.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"
#include "platform/roundtrip/cbreaker.h"

namespace engine::middlewares::circuitbreaker {

using config::dynamic::CircuitBreaker;

// Fails with the parser's error for an expression that does not parse.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, CircuitBreaker config,
                                                       std::string name);

// The breaker's options with this middleware's fallback: marks the span failed and answers
// 503 "Service Unavailable".
platform::roundtrip::CircuitBreakerOptions createCircuitBreakerOptions(std::string expression, std::string name);

// The text in double quotes with backslash escapes, as the fallback's span event shows it.
using platform::core::Quote;

}  // namespace engine::middlewares::circuitbreaker

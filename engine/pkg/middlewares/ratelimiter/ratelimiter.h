// Rate limiter: a token bucket per request source. Requests that find a token pass; requests
// that would wait up to the maximum delay are held back that long; the rest are refused with
// 429, "Retry-After" (whole seconds) and "X-Retry-In" (a duration such as 750ms).
//
//   auto h = ratelimiter::New(ctx, next, {.Average = 100, .Burst = 50}, "limit@file");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "engine/pkg/middlewares/ratelimiter/source_criterion.h"
#include "engine/pkg/types/duration.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::ratelimiter {

using config::dynamic::RateLimit;

// The most buckets one limiter keeps; a new source then drops the least recently used one.
inline constexpr std::size_t kMaxSources = 65536;

// Fails with the source criterion's error.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, RateLimit config,
                                                       std::string name);

}  // namespace engine::middlewares::ratelimiter

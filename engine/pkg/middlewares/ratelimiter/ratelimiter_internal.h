// The rate limiter's clocks, replaceable by tests.
#pragma once

#include "engine/pkg/middlewares/ratelimiter/ratelimiter.h"
#include "platform/ratelimit/token_bucket.h"
#include "platform/ttlmap/ttlmap.h"

namespace engine::middlewares::ratelimiter {

struct Clocks {
  platform::ratelimit::Clock steady;         // none: the steady clock
  platform::ttlmap::UnixClock unix_seconds;  // none: the system clock
};

platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, RateLimit config,
                                                       std::string name, Clocks clocks);

}  // namespace engine::middlewares::ratelimiter

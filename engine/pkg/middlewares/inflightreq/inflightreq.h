// In-flight request limiter: caps the requests of one source being served at the same moment;
// one over the cap is answered 429 "max connections reached: <amount>".
//
//   auto h = inflightreq::New(ctx, next, {.Amount = 10}, "inflight@file");   // keyed by Host
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "engine/pkg/middlewares/ratelimiter/source_criterion.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::inflightreq {

using ratelimiter::IPStrategy;
using ratelimiter::SourceCriterion;

using config::dynamic::InFlightReq;

// Fails with "error creating requests limiter: <criterion error>" or "error creating connection
// limit: <error>".
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, InFlightReq config,
                                                       std::string name);

}  // namespace engine::middlewares::inflightreq

// The distributed rate-limit middleware: each request's source and this middleware's
// qualified name go to the controller through the proxy's Limiter; a refusal text answers
// 429, and a controller that does not answer in time lets the request pass.
//
//   auto h = ratelimit::New(ctx, next, record.SourceCriterion, &limiter, "limit@file");
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "pkg/distributed/api/server.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::ratelimit {

inline constexpr std::string_view kTypeName = "RateLimit";

// An absent or empty criterion keys requests by client address.
platform::core::Result<platform::http::HandlerPtr> New(
    const platform::core::Context& ctx, platform::http::HandlerPtr next,
    const std::optional<engine::config::dynamic::SourceCriterion>& criterion, distributed::api::Limiter* limiter,
    std::string name);

}  // namespace ombrix::drovane::middleware::ratelimit

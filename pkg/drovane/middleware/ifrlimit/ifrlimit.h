// The distributed in-flight middleware: counts the requests being served per source against
// the cluster-wide totals held by the proxy's in-flight tracker (the StateEstimator). Until
// the controller has pushed a state for this middleware every request passes.
//
//   auto h = ifrlimit::New(ctx, next, record.SourceCriterion, &estimator, "limit@file");
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "pkg/distributed/api/estimator.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::ifrlimit {

inline constexpr std::string_view kTypeName = "inFlightReqLimit";

// An absent criterion, or one that sets none of its three ways, keys requests by host.
platform::core::Result<platform::http::HandlerPtr> New(
    const platform::core::Context& ctx, platform::http::HandlerPtr next,
    std::optional<engine::config::dynamic::SourceCriterion> criterion, distributed::api::IFRTracker* tracker,
    std::string name);

}  // namespace ombrix::drovane::middleware::ifrlimit

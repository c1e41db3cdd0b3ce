// Request-source extraction for the limiters, over the shared middleware helper: the limiters
// key their state through the toolkit's extractor interface.
//
//   auto extract = ratelimiter::GetSourceExtractor(ctx, config.SourceCriterion);
//   auto source = (*extract)->Extract(request);
#pragma once

#include <optional>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/roundtrip/source.h"

namespace engine::middlewares::ratelimiter {

using config::dynamic::IPStrategy;
using config::dynamic::SourceCriterion;

// True when the criterion is absent or sets none of its three ways.
bool IsUnset(const std::optional<SourceCriterion>& criterion);

// Fails with "iPStrategy and RequestHeaderName are mutually exclusive", "iPStrategy and
// RequestHost are mutually exclusive" or "requestHost and RequestHeaderName are mutually
// exclusive", or with the IP strategy's error. An unset criterion keys requests by their
// remote address.
platform::core::Result<platform::roundtrip::SourceExtractorPtr> GetSourceExtractor(
    const platform::core::Context& ctx, const std::optional<SourceCriterion>& criterion);

}  // namespace engine::middlewares::ratelimiter

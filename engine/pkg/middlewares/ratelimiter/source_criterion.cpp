/*
 * Adapts the shared middleware helper to the extractor interface the limiters use. A bad criterion
 * fails once, when the extractor is built; a request without a usable source fails on each Extract
 * call, with the helper's error passed on unchanged.
 */
#include "engine/pkg/middlewares/ratelimiter/source_criterion.h"

#include "engine/pkg/middlewares/middlewares.h"

namespace engine::middlewares::ratelimiter {

namespace http = platform::http;
namespace roundtrip = platform::roundtrip;
using platform::core::Result;

bool IsUnset(const std::optional<SourceCriterion>& c) {
  // An IPStrategy that is present but empty counts as set, which lets the rate limiter use one as
  // its default.
  return !c || (!c->IPStrategy && c->RequestHeaderName.empty() && !c->RequestHost);
}

Result<roundtrip::SourceExtractorPtr> GetSourceExtractor(const platform::core::Context& ctx,
                                                         const std::optional<SourceCriterion>& criterion) {
  auto extract = middlewares::GetSourceExtractor(ctx, criterion);
  if (!extract) return platform::core::Failure(extract.error());
  return roundtrip::NewExtractorFunc(
      [extract = std::move(*extract)](const http::Request& r) -> Result<roundtrip::Source> {
        auto source = extract(r);
        if (!source) return platform::core::Failure(source.error());
        return roundtrip::Source{std::move(source->key), source->amount};
      });
}

}  // namespace engine::middlewares::ratelimiter

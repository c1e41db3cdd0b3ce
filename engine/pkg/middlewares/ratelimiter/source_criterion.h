// Request-source extraction for the limiters: which source a request counts against.
//
// Stand-in until the shared middleware helpers land: the records mirror the dynamic
// configuration's SourceCriterion and IPStrategy, and GetSourceExtractor has the shared
// helper's name, arguments and messages. Only the remote-address and depth strategies are
// here; excluded IPs wait for the IP package.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/roundtrip/source.h"

namespace engine::middlewares::ratelimiter {

struct IPStrategy {
  int Depth = 0;
  std::vector<std::string> ExcludedIPs{};
  friend bool operator==(const IPStrategy&, const IPStrategy&) = default;
};

struct SourceCriterion {
  std::optional<ratelimiter::IPStrategy> IPStrategy{};
  std::string RequestHeaderName{};
  bool RequestHost = false;
  friend bool operator==(const SourceCriterion&, const SourceCriterion&) = default;
};

// True when the criterion is absent or sets none of its three ways.
bool IsUnset(const std::optional<SourceCriterion>& criterion);

// Fails with "iPStrategy and RequestHeaderName are mutually exclusive", "iPStrategy and
// RequestHost are mutually exclusive" or "requestHost and RequestHeaderName are mutually
// exclusive". An unset criterion keys requests by their remote address.
platform::core::Result<platform::roundtrip::SourceExtractorPtr> GetSourceExtractor(
    const platform::core::Context& ctx, const std::optional<SourceCriterion>& criterion);

}  // namespace engine::middlewares::ratelimiter

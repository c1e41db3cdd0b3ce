// ConnLimiter: caps the requests of one source being served at the same moment. A request over
// the cap is answered 429 "max connections reached: <max>" and does not reach the next handler.
//
//   auto limited = NewConnLimiter(next, extractor, /*max=*/10, on_limited);
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/handler.h"
#include "platform/roundtrip/source.h"

namespace platform::roundtrip {

// Told of each refused request with its source key and the refusal's error.
using LimitedHook = std::function<void(const http::Request&, std::string_view source, const core::Error& why)>;

// Fails when there is no extractor or next handler.
core::Result<http::HandlerPtr> NewConnLimiter(http::HandlerPtr next, SourceExtractorPtr extractor, int64_t max,
                                              LimitedHook on_limited = nullptr);

}  // namespace platform::roundtrip

// SourceExtractor: which source a request counts against (a client address, a header value,
// the host) and how much it counts. The limiters key their state by the source.
//
//   auto by_host = NewExtractorFunc([](const Request& r) { return Source{r.host, 1}; });
//   auto src = by_host->Extract(req);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/http/request.h"

namespace platform::roundtrip {

struct Source {
  std::string key;
  int64_t amount = 1;
};

class SourceExtractor {
 public:
  virtual ~SourceExtractor() = default;
  // Safe to call from many requests at once.
  virtual core::Result<Source> Extract(const http::Request& r) const = 0;
};

using SourceExtractorPtr = std::shared_ptr<const SourceExtractor>;

SourceExtractorPtr NewExtractorFunc(std::function<core::Result<Source>(const http::Request&)> fn);

}  // namespace platform::roundtrip

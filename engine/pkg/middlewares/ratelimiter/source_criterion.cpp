#include "engine/pkg/middlewares/ratelimiter/source_criterion.h"

#include "engine/pkg/log/log.h"

namespace engine::middlewares::ratelimiter {

namespace http = platform::http;
namespace roundtrip = platform::roundtrip;
using platform::core::Result;

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The host part of "ip:port" ("[v6]:port"), or the whole text when it has no port.
std::string RemoteIP(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

// The depth-th address of X-Forwarded-For counted from the right; empty when there are fewer.
std::string ForwardedAt(const http::Request& r, int depth) {
  std::vector<std::string_view> ips;
  for (auto v : r.header.Values("X-Forwarded-For")) {
    while (!v.empty()) {
      auto comma = v.find(',');
      ips.push_back(TrimSpaces(v.substr(0, comma)));
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
  }
  if (depth > static_cast<int>(ips.size())) return {};
  return std::string(ips[ips.size() - static_cast<std::size_t>(depth)]);
}

}  // namespace

bool IsUnset(const std::optional<SourceCriterion>& c) {
  return !c || (!c->IPStrategy && c->RequestHeaderName.empty() && !c->RequestHost);
}

Result<roundtrip::SourceExtractorPtr> GetSourceExtractor(const platform::core::Context& ctx,
                                                         const std::optional<SourceCriterion>& criterion) {
  SourceCriterion c = IsUnset(criterion) ? SourceCriterion{.IPStrategy = ratelimiter::IPStrategy{}}
                                         : *criterion;
  if (c.IPStrategy && !c.RequestHeaderName.empty()) {
    return platform::core::Failf("iPStrategy and RequestHeaderName are mutually exclusive");
  }
  if (c.IPStrategy && c.RequestHost) {
    return platform::core::Failf("iPStrategy and RequestHost are mutually exclusive");
  }
  if (!c.RequestHeaderName.empty() && c.RequestHost) {
    return platform::core::Failf("requestHost and RequestHeaderName are mutually exclusive");
  }
  auto logger = log::FromContext(ctx);
  if (c.IPStrategy) {
    if (!c.IPStrategy->ExcludedIPs.empty()) {
      return platform::core::Failf("ipStrategy.excludedIPs is not supported yet");
    }
    logger.Debug("Using IPStrategy");
    int depth = c.IPStrategy->Depth;
    return roundtrip::NewExtractorFunc([depth](const http::Request& r) -> Result<roundtrip::Source> {
      if (depth > 0) return roundtrip::Source{ForwardedAt(r, depth), 1};
      return roundtrip::Source{RemoteIP(r.remote_addr), 1};
    });
  }
  if (!c.RequestHeaderName.empty()) {
    logger.Debug("Using RequestHeaderName");
    return roundtrip::NewExtractorFunc(
        [name = c.RequestHeaderName](const http::Request& r) -> Result<roundtrip::Source> {
          return roundtrip::Source{std::string(r.header.Get(name)), 1};
        });
  }
  logger.Debug("Using RequestHost");
  return roundtrip::NewExtractorFunc([](const http::Request& r) -> Result<roundtrip::Source> {
    return roundtrip::Source{r.host, 1};
  });
}

}  // namespace engine::middlewares::ratelimiter

// How limits group requests (SourceCriterion) and how the client address is taken from a
// request (IPStrategy).
//
//   dynamic::IPStrategy s{.Depth = 2};
//   auto strategy = s.Get();            // an ip::DepthStrategy
//   (*strategy)->GetIP(request);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/result.h"

namespace engine::ip {
class Strategy;
}

namespace engine::config::dynamic {

struct IPStrategy {
  std::int64_t Depth = 0;
  types::List<std::string> ExcludedIPs{};

  // Depth above 0 gives the depth strategy; else non-empty ExcludedIPs a checker strategy (the
  // checker's error unchanged); else the remote-address strategy.
  platform::core::Result<std::shared_ptr<const ip::Strategy>> Get() const;
  bool operator==(const IPStrategy&) const = default;
};

// Get of an IPStrategy that may be absent (absent: the remote-address strategy).
platform::core::Result<std::shared_ptr<const ip::Strategy>> GetStrategy(const IPStrategy* s);

// At most one of the three is meant to be set; none set means the remote address.
struct SourceCriterion {
  std::optional<dynamic::IPStrategy> IPStrategy{};
  std::string RequestHeaderName{};
  bool RequestHost = false;
  bool operator==(const SourceCriterion&) const = default;
};

const parser::TypeInfo& DescribeType(const IPStrategy*);
const parser::TypeInfo& DescribeType(const SourceCriterion*);

}  // namespace engine::config::dynamic

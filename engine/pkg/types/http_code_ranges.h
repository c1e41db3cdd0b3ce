// HTTPCodeRanges: inclusive ranges of HTTP status codes, read from texts such as "200-299" or
// "404".
//
//   auto ranges = types::NewHTTPCodeRanges({"200-299", "404"});
//   if (ranges && ranges->Contains(204)) ...
#pragma once

#include <utility>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace engine::types {

struct HTTPCodeRanges {
  std::vector<std::pair<int, int>> ranges{};

  // True when some range has from <= code <= to.
  bool Contains(int code) const;
  friend bool operator==(const HTTPCodeRanges&, const HTTPCodeRanges&) = default;
};

// Each text is "a" or "a-b" (parts after the second are ignored); the first conversion that
// fails ends the call with its error.
platform::core::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& texts);

}  // namespace engine::types

// HTTPCodeRanges: inclusive ranges of HTTP status codes, read from texts such as "200-299" or
// "404".
//
//   auto ranges = types::NewHTTPCodeRanges({"200-299", "404"});
//   if (ranges && ranges->Contains(204)) ...
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace engine::types {

class HTTPCodeRanges {
 public:
  HTTPCodeRanges() = default;
  explicit HTTPCodeRanges(std::vector<std::array<int, 2>> ranges) : ranges_(std::move(ranges)) {}

  // True when some range has from <= code <= to.
  bool Contains(int code) const;
  const std::vector<std::array<int, 2>>& Ranges() const { return ranges_; }
  bool operator==(const HTTPCodeRanges&) const = default;

 private:
  std::vector<std::array<int, 2>> ranges_;
};

// Each text is "a" or "a-b" (parts after the second are ignored); the first conversion that
// fails ends the call with its error.
platform::core::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& texts);

}  // namespace engine::types

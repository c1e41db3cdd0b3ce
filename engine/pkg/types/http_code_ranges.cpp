/*
 * Turns status code texts into inclusive pairs and looks codes up in them. NewHTTPCodeRanges
 * splits each text at its dashes, converts the first two parts with Atoi and stops at the first
 * failure; Contains then scans the pairs in order.
 */
#include "engine/pkg/types/http_code_ranges.h"

#include <charconv>

namespace engine::types {

using platform::core::Failf;
using platform::core::Result;

namespace {

// Base-10 conversion with the messages of a strict integer parser.
Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // Syntax is judged before range, so an overlong number followed by a letter is reported as
  // invalid syntax. The sign test refuses "+-4", which from_chars would accept once the plus is
  // gone.
  if (digits.empty() || (!s.empty() && s.front() == '+' && digits.front() == '-') ||
      ec == std::errc::invalid_argument || ptr != end) {
    return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) return Failf("strconv.Atoi: parsing \"{}\": value out of range", s);
  return v;
}

}  // namespace

bool HTTPCodeRanges::Contains(int code) const {
  for (const auto& r : ranges_) {
    if (code >= r[0] && code <= r[1]) return true;
  }
  return false;
}

Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& texts) {
  std::vector<std::array<int, 2>> out;
  for (const auto& text : texts) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (true) {
      auto dash = rest.find('-');
      // Without a dash, find returns npos and substr takes all that remains.
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    // A single code becomes both bounds: "404" is stored as {404, 404}.
    if (parts.size() == 1) parts.push_back(parts[0]);
    auto from = Atoi(parts[0]);
    if (!from) return platform::core::Failure(from.error());
    auto to = Atoi(parts[1]);
    if (!to) return platform::core::Failure(to.error());
    out.push_back({*from, *to});
  }
  return HTTPCodeRanges(std::move(out));
}

}  // namespace engine::types

#include "engine/pkg/types/access_log.h"

#include <charconv>

namespace engine::types {

void AccessLogFields::SetDefaults() {
  DefaultMode = std::string(kAccessLogKeep);
  Headers = FieldHeaders{.DefaultMode = std::string(kAccessLogDrop), .Names = {}};
}

bool AccessLogFields::Keep(const std::string& field) const {
  bool def = DefaultMode != kAccessLogDrop;
  auto it = Names.find(field);
  if (it == Names.end()) return def;
  if (it->second == kAccessLogDrop) return false;
  if (it->second == kAccessLogKeep) return true;
  return def;
}

namespace {
bool IsMode(const std::string& m) { return m == kAccessLogKeep || m == kAccessLogDrop || m == kAccessLogRedact; }
}  // namespace

std::string AccessLogFields::KeepHeader(const std::string& header) const {
  if (!Headers) return std::string(kAccessLogKeep);
  std::string def = IsMode(Headers->DefaultMode) ? Headers->DefaultMode : std::string(kAccessLogKeep);
  auto it = Headers->Names.find(header);
  if (it != Headers->Names.end() && IsMode(it->second)) return it->second;
  return def;
}

void AccessLog::SetDefaults() {
  Format = "common";
  FilePath.clear();
  Filters = AccessLogFilters{};
  Fields = AccessLogFields{};
  Fields->SetDefaults();
}

bool HTTPCodeRanges::Contains(int code) const {
  for (const auto& [low, high] : ranges) {
    if (low <= code && code <= high) return true;
  }
  return false;
}

platform::core::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& strBlocks) {
  HTTPCodeRanges out;
  auto parse = [](std::string_view s) -> platform::core::Result<int> {
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
      return platform::core::Failf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
    }
    if (ec == std::errc::result_out_of_range) {
      return platform::core::Failf("strconv.Atoi: parsing \"{}\": value out of range", s);
    }
    return v;
  };
  for (const auto& block : strBlocks) {
    std::vector<std::string_view> pieces;
    std::string_view rest = block;
    for (;;) {
      auto dash = rest.find('-');
      pieces.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest = rest.substr(dash + 1);
    }
    auto low = parse(pieces[0]);
    if (!low) return platform::core::Failure(low.error());
    int high = *low;
    if (pieces.size() > 1) {
      auto h = parse(pieces[1]);
      if (!h) return platform::core::Failure(h.error());
      high = *h;
    }
    out.ranges.emplace_back(*low, high);
  }
  return out;
}

}  // namespace engine::types

/*
 * Picks a client address from the peer address or from X-Forwarded-For, whose entries are split at
 * commas and counted from the right.
 */
#include "engine/pkg/ip/strategy.h"

#include <cctype>
#include <vector>

#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace engine::ip {

namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    // Empty input still yields one empty item, so the result is never empty.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string RemoteAddrStrategy::GetIP(const platform::http::Request& req) const {
  if (auto hp = platform::core::SplitHostPort(req.remote_addr)) return hp->first;
  return req.remote_addr;
}

std::string DepthStrategy::GetIP(const platform::http::Request& req) const {
  auto items = Split(req.header.Get("X-Forwarded-For"));
  // Must precede the subtraction below, which would wrap for too large a depth. With "a, b, c" and
  // depth 2, index 3 - 2 = 1 gives "b".
  if (Depth <= 0 || static_cast<int64_t>(items.size()) < Depth) return {};
  return std::string(platform::core::TrimSpace(items[items.size() - static_cast<std::size_t>(Depth)]));
}

std::string CheckerStrategy::GetIP(const platform::http::Request& req) const {
  if (!Checker) return {};
  auto items = Split(req.header.Get("X-Forwarded-For"));
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    std::string_view item = platform::core::TrimSpace(*it);
    auto contained = Checker->Contains(item);
    // An entry that does not parse also ends the search and is returned as it stands.
    if (!contained || !*contained) return std::string(item);
  }
  return {};
}

}  // namespace engine::ip

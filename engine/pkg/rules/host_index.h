// The rule router's host index (package-internal): the positions of the sorted routes filed
// under the host names they can only match, plus the positions of every other route. A request
// walks the lists of its host keys and the "any host" list merged back into route order, so it
// tries the routes the linear walk would try, minus those that cannot take it.
//
//   hostIndex::Builder b;  b.Add(0, {"a.com"});  b.AddAnyHost(1);
//   hostIndex idx = std::move(b).Build(2);
//   idx.Walk(keys, [&](std::size_t i) { return routes[i]->Match(req, match); });
//
// Built once on the configuring thread, then only read: any number of requests walk it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/pkg/rules/parser.h"

namespace engine::rules {

// The hosts (lower-cased, as the Host matcher holds them) that a route built from `rule` can
// only match, with a guarantee: for a request whose host is none of them, the route fails
// without leaving any trace in the match record. None when that cannot be shown.
std::optional<std::vector<std::string>> indexedHosts(const tree& rule);

// The key a host is filed and looked up under: the host without its trailing dots, so that
// every spelling the Host matcher treats as one name ("a.com", "a.com.") shares a list.
std::string_view hostKey(std::string_view host);

class hostIndex {
 public:
  using Position = uint32_t;

  class Builder {
   public:
    // Files the route at `pos` under `hosts` (lower-case names). Positions come in ascending
    // order.
    void Add(Position pos, std::span<const std::string> hosts);
    // Files the route at `pos` in the list every request walks.
    void AddAnyHost(Position pos) { anyHost_.push_back(pos); }
    hostIndex Build(std::size_t routeCount) &&;

   private:
    friend class hostIndex;
    struct keyHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<Position>, keyHash, std::equal_to<>> byHost_;
    std::vector<Position> anyHost_;
  };

  // The number of routes the index was built over; a router with another count has changed
  // since and must not use it.
  std::size_t RouteCount() const { return routeCount_; }

  // Calls `try_route` with the positions filed under any of `keys` (see hostKey) or under no
  // host, ascending and each once, until it returns true. True when one did.
  template <typename Fn>
  bool Walk(std::span<const std::string_view> keys, Fn&& try_route) const;

 private:
  static constexpr std::size_t kMaxKeys = 2;
  using Map = std::unordered_map<std::string, std::vector<Position>, Builder::keyHash, std::equal_to<>>;

  Map byHost_;
  std::vector<Position> anyHost_;
  std::size_t routeCount_ = 0;
};

template <typename Fn>
bool hostIndex::Walk(std::span<const std::string_view> keys, Fn&& try_route) const {
  // At most kMaxKeys host lists plus the any-host list, merged on the fly.
  std::span<const Position> lists[kMaxKeys + 1];
  std::size_t n = 0;
  lists[n++] = anyHost_;
  for (std::size_t k = 0; k < keys.size() && k < kMaxKeys; ++k) {
    auto it = byHost_.find(keys[k]);
    if (it == byHost_.end()) continue;
    bool seen = false;
    for (std::size_t j = 1; j < n; ++j) seen = seen || lists[j].data() == it->second.data();
    if (!seen) lists[n++] = it->second;
  }
  std::size_t at[kMaxKeys + 1] = {};
  for (;;) {
    std::size_t best = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (at[j] < lists[j].size() && (best == n || lists[j][at[j]] < lists[best][at[best]])) best = j;
    }
    if (best == n) return false;
    const Position pos = lists[best][at[best]];
    // A route filed under two of the keys appears in both lists: try it once.
    for (std::size_t j = 0; j < n; ++j) {
      if (at[j] < lists[j].size() && lists[j][at[j]] == pos) ++at[j];
    }
    if (try_route(static_cast<std::size_t>(pos))) return true;
  }
}

}  // namespace engine::rules

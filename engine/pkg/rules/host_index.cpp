#include "engine/pkg/rules/host_index.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "platform/core/strings.h"

namespace engine::rules {

std::string_view hostKey(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

void hostIndex::Builder::Add(Position pos, std::span<const std::string> hosts) {
  for (const auto& h : hosts) {
    std::string_view key = hostKey(h);
    auto it = byHost_.find(key);
    if (it == byHost_.end()) it = byHost_.emplace(std::string(key), std::vector<Position>()).first;
    // A rule naming one host twice (or as "a" and "a.") is filed once.
    if (it->second.empty() || it->second.back() != pos) it->second.push_back(pos);
  }
}

hostIndex hostIndex::Builder::Build(std::size_t routeCount) && {
  hostIndex idx;
  idx.byHost_ = std::move(byHost_);
  idx.anyHost_ = std::move(anyHost_);
  idx.routeCount_ = routeCount;
  return idx;
}

// ---- the hosts a rule can only match ----
//
// These functions follow the route builder of rules.cpp (addRuleOnRoute/addRuleOnRouter) step
// by step: they read the matchers a rule appends to its route, in order. A route can be filed
// under a set of hosts when a Host matcher (or a nested router whose every route is so filed)
// comes before any matcher that can leave a trace in the match record when the route fails: a
// nested router may record a method mismatch (a failed route undoes only the route, handler and
// variables it recorded). Then a request for
// another host fails that route without a trace, and skipping the route changes nothing.

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

// As the Host matcher lower-cases its arguments.
struct hostScan {
  bool clean = true;  // no matcher so far can leave a trace when the route fails
  std::optional<std::vector<std::string>> hosts;
  bool done() const { return hosts.has_value() || !clean; }
};

std::optional<std::vector<std::string>> routerHosts(const tree& t);

// The matchers addRuleOnRoute appends for `t`.
void scanRoute(const tree& t, hostScan& s) {
  if (s.done()) return;
  if (t.matcher == "and") {
    scanRoute(*t.ruleLeft, s);
    scanRoute(*t.ruleRight, s);
    return;
  }
  if (t.matcher == "or") {
    // One nested router over both sides.
    if (auto hosts = routerHosts(t)) {
      s.hosts = std::move(hosts);
    } else {
      s.clean = false;
    }
    return;
  }
  if (t.matcher == "Host" || t.matcher == "HostHeader") {
    // A host beyond ASCII is compared by bytes and by ASCII case folding, which the index keys
    // would not mirror for certain; such a matcher only stays out of the way.
    if (t.value.empty() || !std::all_of(t.value.begin(), t.value.end(), isASCII)) return;
    std::vector<std::string> hosts;
    hosts.reserve(t.value.size());
    for (const auto& v : t.value) hosts.push_back(platform::core::ToLower(v));
    s.hosts = std::move(hosts);
    return;
  }
  // Plain matchers of the route itself leave nothing behind when the route fails.
  if (t.matcher == "Method" || t.matcher == "Headers" || t.matcher == "HeadersRegexp" || t.matcher == "Query") {
    return;
  }
  // HostRegexp, Path and PathPrefix build nested routers; anything else is not known here.
  s.clean = false;
}

// The hosts that every route addRuleOnRouter adds for `t` is filed under, or none.
std::optional<std::vector<std::string>> routerHosts(const tree& t) {
  if (t.matcher == "or") {
    auto left = routerHosts(*t.ruleLeft);
    if (!left) return std::nullopt;
    auto right = routerHosts(*t.ruleRight);
    if (!right) return std::nullopt;
    left->insert(left->end(), std::make_move_iterator(right->begin()), std::make_move_iterator(right->end()));
    return left;
  }
  hostScan s;
  scanRoute(t, s);
  return std::move(s.hosts);
}

}  // namespace

std::optional<std::vector<std::string>> indexedHosts(const tree& rule) {
  hostScan s;
  scanRoute(rule, s);
  return std::move(s.hosts);
}

}  // namespace engine::rules

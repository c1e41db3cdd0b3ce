/*
 * Rule texts become nested mux routes here, and incoming requests are then tried on those routes,
 * narrowed by a host index where one can be used. AddRoute parses a rule, turns its tree into
 * predicates and subrouters through two mutually recursive functions, and records the hosts that
 * the index may rely on. SortRoutes must run after routes are added, since the index stores
 * positions in the sorted list; when the index is absent or its route count differs, matching
 * tries every route. The Host predicate and the index share the request's host texts through
 * RouteMatch::memo. Domain extraction parses rules too but builds no routes.
 */
#include "engine/pkg/rules/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <span>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"
#include "engine/pkg/rules/host_index.h"
#include "engine/pkg/rules/parser.h"
#include "platform/core/strings.h"
#include "platform/http/header.h"

namespace engine::rules {

namespace http = platform::http;
namespace mux = lib::mux;
using platform::core::Failf;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

constexpr std::array<std::string_view, 9> kHTTPMatchers = {
    "Host", "HostHeader", "HostRegexp", "Path", "PathPrefix", "Method", "Headers", "HeadersRegexp", "Query"};
constexpr std::array<std::string_view, 1> kTCPMatchers = {"HostSNI"};

const grammar kHTTPGrammar{kHTTPMatchers, true};
// "&&" is switched off, so a TCP rule can combine several HostSNI calls with "||" only.
const grammar kTCPGrammar{kTCPMatchers, false};

std::string formatList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Route builder calls keep their error on the route instead of returning it; this turns the kept
// error into a Status.
Status routeError(const mux::Route& route) {
  if (route.GetError()) return platform::core::Failure(*route.GetError());
  return Ok();
}

// Identifies the Host predicate's texts in RouteMatch::memo: the canonical and the flattened
// host, read from the request context once per request.
const char kHostMemo = 0;

// The key is set even when no canonical host is found. An empty memo[0] under this key therefore
// means "looked up and missing", which keeps later Host routes from repeating the lookup and the
// warning.
void loadHostMemo(const http::Request& req, mux::RouteMatch& match) {
  match.memoKey = &kHostMemo;
  match.memo[0] = middlewares::requestdecorator::GetCanonizedHost(req.Ctx());
  match.memo[1] = match.memo[0].empty() ? std::string() : middlewares::requestdecorator::GetCNAMEFlatten(req.Ctx());
}

// The Host predicate over the canonical host that the request decorator stored.
bool matchHost(const std::vector<std::string>& hosts, const http::Request& req, mux::RouteMatch& match) {
  // The address of kHostMemo is the tag, not its value, so the memo counts as loaded only if this
  // predicate's own loader filled it.
  if (match.memoKey != &kHostMemo) {
    loadHostMemo(req, match);
    if (match.memo[0].empty()) {
      // Logged once per request, however many Host routes the request is tried on.
      log::FromContext(req.Ctx()).Warnf("Could not retrieve CanonizedHost, rejecting {}", req.host);
    }
  }
  const std::string& reqH = match.memo[0];
  const std::string& flatH = match.memo[1];
  if (reqH.empty()) return false;
  // With a flattened name present, a route host may equal either name, ignoring case. Without one,
  // the comparison below is by bytes.
  if (!flatH.empty()) {
    for (const auto& host : hosts) {
      if (http::EqualFold(reqH, host) || http::EqualFold(flatH, host)) return true;
      log::Logger logger = log::FromContext(req.Ctx());
      if (logger.Enabled(log::Level::kDebug)) {
        logger.Debugf("CNAMEFlattening: request {} which resolved to {}, is not matched to route {}", reqH, flatH,
                      host);
      }
    }
    return false;
  }
  for (const auto& host : hosts) {
    if (reqH == host) return true;
    // A trailing dot on either side names the same host.
    if (host.ends_with('.') && host.size() == reqH.size() + 1 && host.starts_with(reqH)) return true;
    // For example, request host "a.com." has 6 bytes and route host "a.com" has 5, so the sizes
    // differ by one and the prefix test succeeds.
    if (reqH.ends_with('.') && reqH.size() == host.size() + 1 && reqH.starts_with(host)) return true;
  }
  return false;
}

Status host(mux::Route& route, const std::vector<std::string>& args) {
  std::vector<std::string> hosts;
  hosts.reserve(args.size());
  // Lower-casing happens once, while the route is built; the predicate then owns the finished list
  // and compares it by bytes on each request.
  for (const auto& a : args) hosts.push_back(platform::core::ToLower(a));
  route.MatcherFunc([hosts = std::move(hosts)](const http::Request& req, mux::RouteMatch& match) {
    return matchHost(hosts, req, match);
  });
  return routeError(route);
}

// One nested route per argument, any of which may match.
template <typename Add>
Status alternatives(mux::Route& route, const std::vector<std::string>& args, Add add) {
  // Predicates added to one route must all hold, so several arguments put on the same route would
  // narrow it. Separate routes in a subrouter make them alternatives.
  mux::Router& router = route.Subrouter();
  for (const auto& a : args) {
    mux::Route& r = router.NewRoute();
    add(r, a);
    if (auto st = routeError(r); !st) return st;
  }
  return routeError(route);
}

Status hostRegexp(mux::Route& route, const std::vector<std::string>& args) {
  return alternatives(route, args, [](mux::Route& r, const std::string& a) { r.Host(a); });
}

Status path(mux::Route& route, const std::vector<std::string>& args) {
  return alternatives(route, args, [](mux::Route& r, const std::string& a) { r.Path(a); });
}

Status pathPrefix(mux::Route& route, const std::vector<std::string>& args) {
  return alternatives(route, args, [](mux::Route& r, const std::string& a) { r.PathPrefix(a); });
}

Status methods(mux::Route& route, const std::vector<std::string>& args) {
  route.Methods(args);
  return routeError(route);
}

Status headers(mux::Route& route, const std::vector<std::string>& args) {
  route.Headers(args);
  return routeError(route);
}

Status headersRegexp(mux::Route& route, const std::vector<std::string>& args) {
  route.HeadersRegexp(args);
  return routeError(route);
}

// Flattens the arguments into one list by cutting at each "=": "a=1" gives "a", "1", while "a"
// alone gives just "a" and "a=" gives "a" and an empty text.
Status query(mux::Route& route, const std::vector<std::string>& args) {
  std::vector<std::string> pieces;
  for (const auto& a : args) {
    std::string_view rest = a;
    for (;;) {
      auto eq = rest.find('=');
      pieces.emplace_back(rest.substr(0, eq));
      // With no "=" left, substr(0, npos) has already taken the whole remainder, so the loop ends
      // after that last piece.
      if (eq == std::string_view::npos) break;
      rest.remove_prefix(eq + 1);
    }
  }
  route.Queries(pieces);
  return routeError(route);
}

using matcherFn = Status (*)(mux::Route&, const std::vector<std::string>&);

// Expects the canonical spelling. Gives null for a name without an entry, which applyLeaf reports
// as unsupported.
matcherFn lookup(std::string_view canonical) {
  static const std::map<std::string_view, matcherFn> kFuncs = {
      {"Host", host},
      {"HostHeader", host},
      {"HostRegexp", hostRegexp},
      {"Path", path},
      {"PathPrefix", pathPrefix},
      {"Method", methods},
      {"Headers", headers},
      {"HeadersRegexp", headersRegexp},
      {"Query", query},
  };
  auto it = kFuncs.find(canonical);
  return it == kFuncs.end() ? nullptr : it->second;
}

Status checkRule(const tree& t) {
  if (t.value.empty()) return Failf("no args for matcher {}", t.matcher);
  for (const auto& v : t.value) {
    if (v.empty()) return Failf("empty args for matcher {}, {}", t.matcher, formatList(t.value));
  }
  return Ok();
}

Status applyLeaf(mux::Route& route, const tree& t) {
  // Arguments are checked before the matcher function runs, so those functions can count on at
  // least one argument and no empty ones.
  if (auto st = checkRule(t); !st) return st;
  matcherFn fn = lookup(t.matcher);
  if (fn == nullptr) return Failf("unsupported function: {}", t.matcher);
  return fn(route, t.value);
}

Status addRuleOnRouter(mux::Router& router, const tree& t);

// Adds a tree to an existing route. Both sides of "and" go on that same route, while "or" needs a
// subrouter for its alternatives: A && (B || C) gives one route holding A and a subrouter with
// routes for B and C.
Status addRuleOnRoute(mux::Route& route, const tree& t) {
  if (t.matcher == "and") {
    if (auto st = addRuleOnRoute(route, *t.ruleLeft); !st) return st;
    return addRuleOnRoute(route, *t.ruleRight);
  }
  if (t.matcher == "or") {
    mux::Router& sub = route.Subrouter();
    if (auto st = addRuleOnRouter(sub, *t.ruleLeft); !st) return st;
    return addRuleOnRouter(sub, *t.ruleRight);
  }
  return applyLeaf(route, t);
}

// Adds a tree as alternatives of a router. Nested "or" nodes stay on the same router, so A || B ||
// C becomes three sibling routes; an "and" gets one new route that both its sides share.
Status addRuleOnRouter(mux::Router& router, const tree& t) {
  if (t.matcher == "or") {
    if (auto st = addRuleOnRouter(router, *t.ruleLeft); !st) return st;
    return addRuleOnRouter(router, *t.ruleRight);
  }
  if (t.matcher == "and") {
    mux::Route& route = router.NewRoute();
    if (auto st = addRuleOnRoute(route, *t.ruleLeft); !st) return st;
    return addRuleOnRoute(route, *t.ruleRight);
  }
  return applyLeaf(router.NewRoute(), t);
}

// Gathers arguments left to right from both sides of "and" and "or" alike, keeping duplicates. The
// name must equal the canonical matcher name.
void collect(const tree& t, std::string_view name, std::vector<std::string>& out) {
  if (t.matcher == "and" || t.matcher == "or") {
    collect(*t.ruleLeft, name, out);
    collect(*t.ruleRight, name, out);
    return;
  }
  if (t.matcher == name) {
    for (const auto& v : t.value) out.push_back(platform::core::ToLower(v));
  }
}

Result<std::vector<std::string>> domains(std::string_view rule, const grammar& g, std::string_view name) {
  auto parsed = parse(rule, g);
  if (!parsed) return platform::core::Failure(parsed.error());
  // A bare literal parses without error yet yields no rule, so it needs its own check before the
  // tree is dereferenced.
  if (!parsed->rule) return Failf("cannot parse");
  std::vector<std::string> out;
  collect(*parsed->rule, name, out);
  return out;
}

}  // namespace

Router::Router() { SkipClean(true); }
Router::~Router() = default;

// The flag is read at match time only. SortRoutes builds the index either way, so switching needs
// no new sort.
Router& Router::UseHostIndex(bool enabled) {
  useIndex_ = enabled;
  return *this;
}

void Router::SortRoutes() {
  // Sorting comes first because the loop below records each route's place in the resulting order.
  mux::Router::SortRoutes();
  hostIndex::Builder builder;
  const auto& routes = Routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const mux::Route& route = *routes[i];
    // Such a route never matches and leaves no trace: no request needs to try it.
    if (route.IsBuildOnly() || route.GetError()) continue;
    const auto pos = static_cast<hostIndex::Position>(i);
    if (auto it = routeHosts_.find(&route); it != routeHosts_.end()) {
      builder.Add(pos, it->second);
    } else {
      // Without recorded hosts nothing rules the route out, so it has to be a candidate for every
      // request.
      builder.AddAnyHost(pos);
    }
  }
  // The full route count is passed, skipped routes included, because matchRoutes compares it with
  // the size of the whole list.
  index_ = std::make_unique<const hostIndex>(std::move(builder).Build(routes.size()));
}

bool Router::matchRoutes(const http::Request& req, mux::RouteMatch& match) const {
  const auto& routes = Routes();
  // A differing count shows that routes were added since the last sort, so the stored positions no
  // longer describe the list.
  if (!useIndex_ || !index_ || index_->RouteCount() != routes.size()) {
    return matchEveryRoute(req, match);
  }
  // The hosts exactly as the Host predicate reads them, memoised for it.
  if (match.memoKey != &kHostMemo) loadHostMemo(req, match);
  const std::string& reqH = match.memo[0];
  const std::string& flatH = match.memo[1];
  if (reqH.empty()) {
    // An undecorated request: the first Host route it is tried on warns, as without the index.
    match.memoKey = nullptr;
    return matchEveryRoute(req, match);
  }
  // These strings back the views in keys, so they must live until Walk returns.
  std::string lowered[2];
  std::string_view keys[2];
  std::size_t nkeys = 0;
  if (flatH.empty()) {
    // Compared by bytes, a trailing dot aside.
    keys[nkeys++] = hostKey(reqH);
  } else {
    // Every route host that fails this request logs a debug line: keep those lines.
    if (log::FromContext(req.Ctx()).Enabled(log::Level::kDebug)) return matchEveryRoute(req, match);
    // Compared ignoring ASCII case, against the indexed (lower-case, ASCII) route hosts.
    for (const std::string* h : {&reqH, &flatH}) {
      std::string_view key = *h;
      if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; })) {
        lowered[nkeys] = platform::core::ToLower(key);
        key = lowered[nkeys];
      }
      keys[nkeys++] = hostKey(key);
    }
  }
  // The index only proposes positions; each proposed route still runs its complete Match, Host
  // predicate included.
  return index_->Walk(std::span<const std::string_view>(keys, nkeys),
                      [&](std::size_t i) { return routes[i]->Match(req, match); });
}

Status Router::AddRoute(std::string_view rule, int64_t priority, http::HandlerPtr handler) {
  auto parsed = parse(rule, kHTTPGrammar);
  if (!parsed) {
    return platform::core::Failure(
        platform::core::Error::Wrap(fmt::format("error while parsing rule {}", rule), parsed.error()));
  }
  if (!parsed->rule) return Failf("error while parsing rule {}", rule);

  mux::Route& route = NewRoute().Handler(std::move(handler));
  // Zero stands for "not given" and is replaced by the rule's length in bytes, so Host(`a.com`)
  // gets 13. Negative values are kept.
  route.Priority(priority != 0 ? priority : static_cast<int64_t>(rule.size()));
  if (auto st = addRuleOnRoute(route, *parsed->rule); !st) {
    // NewRoute has already put this route on the router, possibly with half of its predicates.
    // Marking it build-only keeps it from matching.
    route.BuildOnly();
    return st;
  }
  // Reached only once the whole rule has been applied. The entry is keyed by the route's address
  // and takes effect at the next SortRoutes.
  if (auto hosts = indexedHosts(*parsed->rule)) routeHosts_.emplace(&route, std::move(*hosts));
  return Ok();
}

Result<std::shared_ptr<Router>> NewRouter() { return std::make_shared<Router>(); }

// Only Host arguments are returned, lower-cased; those of HostHeader are not, though both match
// requests the same way. A rule without Host gives an empty list, not an error.
Result<std::vector<std::string>> ParseDomains(std::string_view rule) { return domains(rule, kHTTPGrammar, "Host"); }

Result<std::vector<std::string>> ParseHostSNI(std::string_view rule) { return domains(rule, kTCPGrammar, "HostSNI"); }

}  // namespace engine::rules

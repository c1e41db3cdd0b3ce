/*
 * Routes HTTP requests: a Router holds an ordered list of Routes, each Route a list of matchers
 * that must all accept the request, and a nested Router is itself one of those matchers. Builder
 * calls add matchers and keep a route's first error instead of throwing; a route with an error
 * never matches. Dispatch cleans the path, looks for a route, then stores its variables in the
 * request's context, where Vars and CurrentRoute read them. Templates added to a route are also
 * kept in a routeRegexpGroup, from which variables are extracted and URLs are built back. Routes,
 * names and settings are changed without locking, so finish the setup before serving.
 */
#include "lib/mux/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "lib/mux/regexp.h"
#include "platform/core/strings.h"
#include "platform/http/header.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace lib::mux {

namespace http = platform::http;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

// The address of this one static object is the signal: matchAll stores it in MatchErr, and
// Router::Match and Dispatch compare pointers, not texts. Returning a copy would break those
// comparisons.
const Error& ErrMethodMismatch() {
  static const Error kErr("method is not allowed");
  return kErr;
}

namespace {

// The variables and the route of a matched request, stored in its context.
struct contextValue {
  VarsMap vars;
  // Borrowed: the parent router owns the route, so the router must outlive requests that carry
  // this value.
  const Route* route = nullptr;
};
// Dispatch stores under this key; Vars and CurrentRoute read with it.
const platform::core::ContextKey<contextValue> kContextKey;

Failure pairsError(const std::vector<std::string>& pairs) {
  return Failf("mux: number of parameters must be multiple of 2, got {}", FormatList(pairs));
}

// Compares the method exactly as received, so "get" in a request does not match "GET".
// Route::Methods supplies the names in upper case. An empty list matches no request.
class methodMatcher final : public matcher {
 public:
  explicit methodMatcher(std::vector<std::string> methods) : methods_(std::move(methods)) {}
  bool Match(const http::Request& req, RouteMatch&) const override {
    return std::find(methods_.begin(), methods_.end(), req.method) != methods_.end();
  }
  // Tells matchAll to go on after a failure here, so that a wrong method can be told apart from a
  // wrong path.
  bool IsMethodMatcher() const override { return true; }
  const std::vector<std::string>& Methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

// Requires each wanted header. A field sent several times passes if one of its values is equal,
// and an empty wanted value asks only that the header be present. With nothing wanted, it accepts
// the request.
class headerMatcher final : public matcher {
 public:
  explicit headerMatcher(std::vector<std::pair<std::string, std::string>> want) : want_(std::move(want)) {}
  bool Match(const http::Request& req, RouteMatch&) const override {
    for (const auto& [name, value] : want_) {
      bool present = false;
      bool equal = false;
      for (const auto& field : req.header) {
        if (!http::EqualFold(field.name, name)) continue;
        present = true;
        if (value.empty() || field.value == value) {
          equal = true;
          break;
        }
      }
      if (!present || !equal) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> want_;  // canonical names
};

// Like headerMatcher, but one of the field's values has to match the pattern.
class headerRegexMatcher final : public matcher {
 public:
  explicit headerRegexMatcher(std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want)
      : want_(std::move(want)) {}
  bool Match(const http::Request& req, RouteMatch&) const override {
    for (const auto& [name, re] : want_) {
      bool matched = false;
      for (const auto& field : req.header) {
        if (!http::EqualFold(field.name, name)) continue;
        // PartialMatch is unanchored: the pattern "json" accepts "application/json". A caller who
        // wants the whole value compared must write ^ and $.
        if (RE2::PartialMatch(re2::StringPiece(field.value.data(), field.value.size()), *re)) {
          matched = true;
          break;
        }
      }
      if (!matched) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want_;
};

class schemeMatcher final : public matcher {
 public:
  explicit schemeMatcher(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  bool Match(const http::Request& req, RouteMatch&) const override {
    // A server request in origin form carries no scheme: the connection tells it.
    std::string_view scheme = req.url.scheme;
    if (scheme.empty()) scheme = req.tls ? "https" : "http";
    // The comparison is case-sensitive; Route::Schemes lower-cases the wanted names first.
    return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
  }

 private:
  std::vector<std::string> schemes_;
};

// The function receives the mutable match. A Route or Handler it sets there is kept, because
// matchAll fills these in only while they are null.
class funcMatcher final : public matcher {
 public:
  explicit funcMatcher(::lib::mux::MatcherFunc fn) : fn_(std::move(fn)) {}
  bool Match(const http::Request& req, RouteMatch& match) const override { return fn_(req, match); }

 private:
  ::lib::mux::MatcherFunc fn_;
};

// Owns a nested router and makes it one condition of the enclosing route. A fallback handler of
// the nested router counts as a match too, since Router::Match returns true for it.
class routerMatcher final : public matcher {
 public:
  explicit routerMatcher(std::unique_ptr<Router> router) : router_(std::move(router)) {}
  bool Match(const http::Request& req, RouteMatch& match) const override { return router_->Match(req, match); }
  // Hands out a mutable router from a const matcher, because Router::walk reaches nested routers
  // through the const matcher list and passes them to the visitor as non-const.
  Router& Get() const { return *router_; }

 private:
  std::unique_ptr<Router> router_;
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed: toupper is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Variables of host, path and queries end up in one map by name, so a name used in two of them
// would overwrite itself. The error names the first duplicate found.
Status uniqueVars(const std::vector<std::string>& s1, const std::vector<std::string>& s2) {
  for (const auto& v1 : s1) {
    for (const auto& v2 : s2) {
      if (v1 == v2) return Failf("mux: duplicated route variable {}", Quote(v2));
    }
  }
  return Ok();
}

// True when cleanPath would return the path unchanged; lets the common case skip allocating.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // Looks at what follows each slash. "/a/" passes with an empty rest, "/a/.b" passes because
    // ".b" is an ordinary name, while "/a//b", "/a/." and "/a/../b" fail.
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./")) return false;
    if (rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

}  // namespace

// ---- path cleaning ----

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p[0] != '/') {
    in = "/";
    in.append(p);
  } else {
    in = std::string(p);
  }
  // Lexical cleaning of a rooted path.
  std::vector<std::string_view> elems;
  // The elements are views into `in`, which therefore must not change until the output is built.
  // For "/a/./b//../c/" the list grows to a, b, loses b at "..", then gains c, which gives
  // "/a/c/".
  std::string_view rest = in;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a" and the
      // result never climbs above the root.
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  out.reserve(in.size());
  for (auto e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) out = "/";
  // A trailing slash is kept because routes may distinguish "/a" from "/a/". The root is already a
  // slash and must not become "//".
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// ---- Route ----

Route::Route(Router* parent)
    : parent_(parent),
      strictSlash_(parent->strictSlash_),
      skipClean_(parent->skipClean_),
      useEncodedPath_(parent->useEncodedPath_) {}

Route::~Route() = default;

// The first error wins; later ones are often only its consequences.
void Route::setError(Error err) {
  if (!err_) err_ = std::move(err);
}

// Does nothing once the route has an error. Matchers run in the order in which they were added.
Route& Route::addMatcher(std::shared_ptr<const matcher> m) {
  if (!err_) matchers_.push_back(std::move(m));
  return *this;
}

// Made on first use. A route inside a subrouter starts with a copy of the enclosing route's group,
// fetched recursively, so it knows the host, path and queries above it. The copy is taken once:
// templates added to the enclosing route afterwards do not reach it.
routeRegexpGroup& Route::getRegexpGroup() {
  if (!regexp_) {
    Route* owner = parent_->parent_;
    if (owner == nullptr) {
      regexp_ = std::make_unique<routeRegexpGroup>();
    } else {
      regexp_ = std::make_unique<routeRegexpGroup>(owner->getRegexpGroup());
    }
  }
  return *regexp_;
}

// Compiles a template, checks its variables against those already in the group, and only then
// stores it, so a failure leaves both group and matcher list as they were.
Status Route::addRegexpMatcher(std::string_view tplIn, int typeIn) {
  if (err_) return platform::core::Failure(*err_);
  auto type = static_cast<regexpType>(typeIn);
  routeRegexpGroup& group = getRegexpGroup();
  std::string tpl(tplIn);
  if (type == kRegexpTypePath || type == kRegexpTypePrefix) {
    if (!tpl.empty() && tpl[0] != '/') {
      return Failf("mux: path must start with a slash, got {}", Quote(tpl));
    }
    if (group.path) {
      std::string_view prev = group.path->tpl;
      while (prev.ends_with('/')) prev.remove_suffix(1);
      // The new template continues the inherited or earlier one, and the resulting regexp is
      // matched against the full path. A prefix "/api/" followed by "/users/{id}" gives
      // "/api/users/{id}"; stripping the slashes avoids "/api//users/{id}".
      tpl = std::string(prev) + tpl;
    }
  }
  auto rr = newRouteRegexp(tpl, type, strictSlash_, useEncodedPath_);
  if (!rr) return platform::core::Failure(rr.error());
  for (const auto& q : group.queries) {
    if (auto st = uniqueVars((*rr)->varsN, q->varsN); !st) return st;
  }
  if (type == kRegexpTypeHost) {
    if (group.path) {
      if (auto st = uniqueVars((*rr)->varsN, group.path->varsN); !st) return st;
    }
    group.host = *rr;
  } else {
    if (group.host) {
      if (auto st = uniqueVars((*rr)->varsN, group.host->varsN); !st) return st;
    }
    if (type == kRegexpTypeQuery) {
      group.queries.push_back(*rr);
    } else {
      // Replacing the path loses nothing, because the new template already begins with the old
      // one. Queries, in contrast, accumulate.
      group.path = *rr;
    }
  }
  // The same regexp object serves twice: here to test requests, in the group to extract variables
  // and build URLs. Regexps inherited from the enclosing route stay out of this list, since that
  // route tests them itself.
  matchers_.push_back(*rr);
  return Ok();
}

Route& Route::Handler(http::HandlerPtr handler) {
  if (!err_) handler_ = std::move(handler);
  return *this;
}

Route& Route::HandlerFunc(http::HandlerFn fn) { return Handler(http::HandlerFunc(std::move(fn))); }

Route& Route::Host(std::string_view tpl) {
  if (auto st = addRegexpMatcher(tpl, kRegexpTypeHost); !st) setError(st.error());
  return *this;
}

Route& Route::Path(std::string_view tpl) {
  if (auto st = addRegexpMatcher(tpl, kRegexpTypePath); !st) setError(st.error());
  return *this;
}

Route& Route::PathPrefix(std::string_view tpl) {
  if (auto st = addRegexpMatcher(tpl, kRegexpTypePrefix); !st) setError(st.error());
  return *this;
}

// Each pair becomes one template of the form "key=value": {"page", "{n}"} adds "page={n}". An odd
// count is refused before anything is added, while a bad template stops at its pair and leaves the
// route in error.
Route& Route::Queries(const std::vector<std::string>& pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    setError(pairsError(pairs).error());
    return *this;
  }
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (auto st = addRegexpMatcher(pairs[i] + "=" + pairs[i + 1], kRegexpTypeQuery); !st) {
      setError(st.error());
      return *this;
    }
  }
  return *this;
}

// Names are upper-cased here, once, so that matching can be a plain comparison.
Route& Route::Methods(const std::vector<std::string>& methods) {
  std::vector<std::string> up;
  up.reserve(methods.size());
  for (const auto& m : methods) up.push_back(upper(m));
  return addMatcher(std::make_shared<methodMatcher>(std::move(up)));
}

Route& Route::Headers(const std::vector<std::string>& pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    setError(pairsError(pairs).error());
    return *this;
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    // The canonical form makes spellings that differ only in case count as the same name, for the
    // duplicate search below.
    std::string name = http::CanonicalHeaderKey(pairs[i]);
    // A name given twice keeps its last value.
    auto it = std::find_if(want.begin(), want.end(), [&](const auto& p) { return p.first == name; });
    if (it != want.end()) {
      it->second = pairs[i + 1];
    } else {
      want.emplace_back(std::move(name), pairs[i + 1]);
    }
  }
  return addMatcher(std::make_shared<headerMatcher>(std::move(want)));
}

Route& Route::HeadersRegexp(const std::vector<std::string>& pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    setError(pairsError(pairs).error());
    return *this;
  }
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want;
  RE2::Options options;
  // Keeps RE2 from writing a bad pattern to its own log; the error is kept in the route instead.
  options.set_log_errors(false);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    auto re = std::make_unique<RE2>(pairs[i + 1], options);
    if (!re->ok()) {
      setError(Error(fmt::format("error parsing regexp: {}", re->error())));
      return *this;
    }
    std::string name = http::CanonicalHeaderKey(pairs[i]);
    auto it = std::find_if(want.begin(), want.end(), [&](const auto& p) { return p.first == name; });
    if (it != want.end()) {
      it->second = std::move(re);
    } else {
      want.emplace_back(std::move(name), std::move(re));
    }
  }
  return addMatcher(std::make_shared<headerRegexMatcher>(std::move(want)));
}

Route& Route::Schemes(const std::vector<std::string>& schemes) {
  if (err_) return *this;
  std::vector<std::string> low;
  low.reserve(schemes.size());
  for (const auto& s : schemes) low.push_back(platform::core::ToLower(s));
  // The first scheme given is the one used in built URLs; a later Schemes call does not replace
  // it.
  if (!low.empty() && buildScheme_.empty()) buildScheme_ = low.front();
  return addMatcher(std::make_shared<schemeMatcher>(std::move(low)));
}

Route& Route::MatcherFunc(::lib::mux::MatcherFunc fn) {
  return addMatcher(std::make_shared<funcMatcher>(std::move(fn)));
}

// Takes effect when Router::SortRoutes is called; until then the routes stay in the order of
// registration.
Route& Route::Priority(int64_t priority) {
  priority_ = priority;
  return *this;
}

Route& Route::Name(std::string_view name) {
  if (err_) return *this;
  if (!name_.empty()) {
    setError(Error(fmt::format("mux: route already has name {}, can't set {}", Quote(name_), Quote(name))));
    return *this;
  }
  name_ = std::string(name);
  // Names live in the outermost router, so a route in a subrouter can be found from any level.
  // Another route that takes the same name replaces this entry.
  parent_->namedRoutes()[name_] = this;
  return *this;
}

// The route never matches a request, but URLs can still be built from it.
Route& Route::BuildOnly() {
  buildOnly_ = true;
  return *this;
}

Route& Route::BuildVarsFunc(::lib::mux::BuildVarsFunc fn) {
  buildVarsFunc_ = std::move(fn);
  return *this;
}

Router& Route::Subrouter() {
  // A route with an error gets a router that is never consulted, so callers can go on building.
  auto router = std::unique_ptr<Router>(new Router(this));
  router->strictSlash_ = strictSlash_;
  Router& ref = *router;
  if (err_) {
    // The caller gets a reference, so the router must stay alive even though it is not attached to
    // a matcher.
    orphans_.push_back(std::move(router));
    return ref;
  }
  // The matcher now owns the router; the returned reference is valid as long as this route keeps
  // it.
  matchers_.push_back(std::make_shared<routerMatcher>(std::move(router)));
  hasNested_ = true;
  return ref;
}

bool Route::Match(const http::Request& req, RouteMatch& match) const {
  if (buildOnly_ || err_) return false;
  if (!hasNested_) return matchAll(req, match);
  // A nested router that matched has recorded its route, handler and variables; if one of
  // this route's own matchers then fails, they must not reach the route that serves.
  const ::lib::mux::Route* route = match.Route;
  http::Handler* handler = match.Handler;
  VarsMap vars = match.Vars;
  // MatchErr is left out of the restoring below, so a method mismatch found on the way stays
  // visible to the router's fallback.
  if (matchAll(req, match)) return true;
  match.Route = route;
  match.Handler = handler;
  match.Vars = std::move(vars);
  return false;
}

// Runs the matchers in order and fills in the match once all have passed. A nested router is among
// them and writes its result first, so the innermost route and handler are kept.
bool Route::matchAll(const http::Request& req, RouteMatch& match) const {
  bool methodFailed = false;
  for (const auto& m : matchers_) {
    if (!m->Match(req, match)) {
      if (m->IsMethodMatcher()) {
        methodFailed = true;
        // The other conditions are still tested: a mismatch is reported only if everything but the
        // method fits. For a route GET "/a", POST "/a" records it, while POST "/b" fails on the
        // path and records nothing.
        continue;
      }
      return false;
    }
  }
  if (methodFailed) {
    match.MatchErr = &ErrMethodMismatch();
    return false;
  }
  // Clears a mismatch left by an earlier route. If GET "/a" refused a POST and this route takes
  // it, the request is served normally.
  match.MatchErr = nullptr;
  if (match.Route == nullptr) match.Route = this;
  // The pointer is borrowed from the route, which keeps the handler alive. It stays null if the
  // route has no handler.
  if (match.Handler == nullptr) match.Handler = handler_.get();
  setMatch(req, match);
  return true;
}

// Runs only after a full match. The group includes what was inherited from enclosing routes, so
// their variables are collected as well.
void Route::setMatch(const http::Request& req, RouteMatch& match) const {
  if (!regexp_) return;
  if (regexp_->host && !regexp_->host->varsN.empty()) {
    regexp_->host->extractVars(getHost(req), match.Vars);
  }
  if (regexp_->path && !regexp_->path->varsN.empty()) {
    if (useEncodedPath_) {
      regexp_->path->extractVars(req.url.EscapedPath(), match.Vars);
    } else {
      regexp_->path->extractVars(req.url.path, match.Vars);
    }
  }
  for (const auto& q : regexp_->queries) {
    if (q->varsN.empty()) continue;
    std::string buf;
    q->extractVars(q->querySubject(req, buf), match.Vars);
  }
}

Result<std::string> Route::GetPathTemplate() const {
  if (err_) return platform::core::Failure(*err_);
  if (!regexp_ || !regexp_->path) return Failf("mux: route doesn't have a path");
  return regexp_->path->tpl;
}

Result<std::string> Route::GetHostTemplate() const {
  if (err_) return platform::core::Failure(*err_);
  if (!regexp_ || !regexp_->host) return Failf("mux: route doesn't have a host");
  return regexp_->host->tpl;
}

Result<std::vector<std::string>> Route::GetQueriesTemplates() const {
  if (err_) return platform::core::Failure(*err_);
  if (!regexp_ || regexp_->queries.empty()) return Failf("mux: route doesn't have queries");
  std::vector<std::string> out;
  for (const auto& q : regexp_->queries) out.push_back(q->tpl);
  return out;
}

Result<std::vector<std::string>> Route::GetMethods() const {
  if (err_) return platform::core::Failure(*err_);
  for (const auto& m : matchers_) {
    if (auto* mm = dynamic_cast<const methodMatcher*>(m.get())) return mm->Methods();
  }
  return Failf("mux: route doesn't have methods");
}

// Turns {"id", "42"} into id=42; a name given twice keeps its last value. The build function, if
// set, sees the complete map and may replace it.
Result<VarsMap> Route::prepareVars(const std::vector<std::string>& pairs) const {
  if (pairs.size() % 2 != 0) return pairsError(pairs);
  VarsMap vars;
  for (std::size_t i = 0; i < pairs.size(); i += 2) vars[pairs[i]] = pairs[i + 1];
  if (buildVarsFunc_) vars = buildVarsFunc_(std::move(vars));
  return vars;
}

std::string Route::buildScheme() const {
  // Climbs from route to router to enclosing route, and the nearest scheme wins. An empty result
  // makes the callers use "http".
  for (const Route* r = this; r != nullptr; r = r->parent_->parent_) {
    if (!r->buildScheme_.empty()) return r->buildScheme_;
  }
  return {};
}

namespace {

// Fills a template with values, the inverse of matching. The literal texts in `reverse` number one
// more than the variables: with {"/users/", "/edit"} and id=42 the result is "/users/42/edit".
Result<std::string> buildTemplate(const routeRegexp& rr, const VarsMap& vars) {
  std::string out;
  for (std::size_t i = 0; i < rr.varsN.size(); ++i) {
    auto it = vars.find(rr.varsN[i]);
    if (it == vars.end()) return Failf("mux: missing route variable {}", Quote(rr.varsN[i]));
    std::unique_ptr<RE2> local;
    const RE2* re = rr.varsR[i].get();
    // A variable without a compiled pattern gets one for this call, held by `local` until the
    // check is done.
    if (re == nullptr) {
      local = std::make_unique<RE2>(fmt::format("^{}$", rr.varsPattern[i]));
      re = local.get();
    }
    // The whole value must fit, so that the built URL is one the template accepts: "4x" is refused
    // for a variable of the pattern [0-9]+.
    if (!RE2::FullMatch(it->second, *re)) {
      return Failf("mux: variable {} doesn't match, expected {}", Quote(it->second), Quote(re->pattern()));
    }
    out += rr.reverse[i];
    out += it->second;
  }
  out += rr.reverse.back();
  return out;
}

}  // namespace

// Assembles host, path and queries from one set of variables, and the first missing or unfitting
// one fails the whole call. Scheme and host are set only if there is a host template; otherwise
// the URL is relative.
Result<http::URL> Route::URL(const std::vector<std::string>& pairs) const {
  if (err_) return platform::core::Failure(*err_);
  auto vars = prepareVars(pairs);
  if (!vars) return platform::core::Failure(vars.error());
  http::URL u;
  if (regexp_ && regexp_->host) {
    auto host = buildTemplate(*regexp_->host, *vars);
    if (!host) return platform::core::Failure(host.error());
    u.scheme = buildScheme().empty() ? "http" : buildScheme();
    u.host = *host;
  }
  if (regexp_ && regexp_->path) {
    auto path = buildTemplate(*regexp_->path, *vars);
    if (!path) return platform::core::Failure(path.error());
    u.path = *path;
  }
  if (regexp_) {
    std::vector<std::string> parts;
    for (const auto& q : regexp_->queries) {
      auto part = buildTemplate(*q, *vars);
      if (!part) return platform::core::Failure(part.error());
      parts.push_back(*part);
    }
    u.raw_query = fmt::format("{}", fmt::join(parts, "&"));
  }
  return u;
}

Result<http::URL> Route::URLHost(const std::vector<std::string>& pairs) const {
  if (err_) return platform::core::Failure(*err_);
  if (!regexp_ || !regexp_->host) return Failf("mux: route doesn't have a host");
  auto vars = prepareVars(pairs);
  if (!vars) return platform::core::Failure(vars.error());
  auto host = buildTemplate(*regexp_->host, *vars);
  if (!host) return platform::core::Failure(host.error());
  http::URL u;
  u.scheme = buildScheme().empty() ? "http" : buildScheme();
  u.host = *host;
  return u;
}

Result<http::URL> Route::URLPath(const std::vector<std::string>& pairs) const {
  if (err_) return platform::core::Failure(*err_);
  if (!regexp_ || !regexp_->path) return Failf("mux: route doesn't have a path");
  auto vars = prepareVars(pairs);
  if (!vars) return platform::core::Failure(vars.error());
  auto path = buildTemplate(*regexp_->path, *vars);
  if (!path) return platform::core::Failure(path.error());
  http::URL u;
  u.path = *path;
  return u;
}

// ---- Router ----

Router::Router() = default;
Router::Router(Route* parent) : parent_(parent) {}
Router::~Router() = default;

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

// Climbs to the outermost router, whose map alone is used for names.
std::map<std::string, Route*, std::less<>>& Router::namedRoutes() {
  Router* top = this;
  while (top->parent_ != nullptr) top = top->parent_->parent_;
  return top->namedRoutes_;
}

// Routes are held by pointer, so the returned reference survives both growth of the list and
// SortRoutes.
Route& Router::NewRoute() {
  routes_.push_back(std::unique_ptr<Route>(new Route(this)));
  return *routes_.back();
}

// Each of these shortcuts begins a new route. To put several conditions on one route, chain the
// calls on the Route returned.
Route& Router::Host(std::string_view tpl) { return NewRoute().Host(tpl); }
Route& Router::Path(std::string_view tpl) { return NewRoute().Path(tpl); }
Route& Router::PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
Route& Router::Methods(const std::vector<std::string>& m) { return NewRoute().Methods(m); }
Route& Router::Headers(const std::vector<std::string>& p) { return NewRoute().Headers(p); }
Route& Router::Queries(const std::vector<std::string>& p) { return NewRoute().Queries(p); }
Route& Router::Schemes(const std::vector<std::string>& s) { return NewRoute().Schemes(s); }
Route& Router::MatcherFunc(::lib::mux::MatcherFunc fn) { return NewRoute().MatcherFunc(std::move(fn)); }
Route& Router::BuildVarsFunc(::lib::mux::BuildVarsFunc fn) { return NewRoute().BuildVarsFunc(std::move(fn)); }
Route& Router::Handle(std::string_view tpl, http::HandlerPtr handler) {
  return NewRoute().Path(tpl).Handler(std::move(handler));
}
Route& Router::HandleFunc(std::string_view tpl, http::HandlerFn fn) {
  return NewRoute().Path(tpl).HandlerFunc(std::move(fn));
}

// A route copies this setting when it is created, so call it before adding the routes it should
// govern.
Router& Router::StrictSlash(bool value) {
  strictSlash_ = value;
  return *this;
}
Router& Router::SkipClean(bool value) {
  skipClean_ = value;
  return *this;
}
Router& Router::UseEncodedPath() {
  useEncodedPath_ = true;
  return *this;
}

// Puts higher priorities first, because matchEveryRoute stops at the first route that matches.
void Router::SortRoutes() {
  std::sort(routes_.begin(), routes_.end(), [](const auto& a, const auto& b) { return a->priority_ > b->priority_; });
}

Route* Router::Get(std::string_view name) const {
  const Router* top = this;
  while (top->parent_ != nullptr) top = top->parent_->parent_;
  auto it = top->namedRoutes_.find(name);
  return it == top->namedRoutes_.end() ? nullptr : it->second;
}

// Visits routes depth first, each before the routes nested in it. The visitor returns kSkipRouter
// to pass over the routers nested in the current route; another error ends the walk and is
// returned.
Status Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  auto st = walk(fn, ancestors);
  if (!st && st.error().What() == kSkipRouter) return Ok();
  return st;
}

Status Router::walk(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (const auto& route : routes_) {
    auto st = fn(*route, *this, ancestors);
    if (!st) {
      if (st.error().What() == kSkipRouter) continue;
      return st;
    }
    for (const auto& m : route->matchers_) {
      if (auto* rm = dynamic_cast<const routerMatcher*>(m.get())) {
        // The visitor sees the enclosing routes from the outside in, without the current one. The
        // entry is removed before the error check, so the list is balanced on both exits.
        ancestors.push_back(route.get());
        auto sub = rm->Get().walk(fn, ancestors);
        ancestors.pop_back();
        if (!sub) return sub;
      }
    }
  }
  return Ok();
}

bool Router::matchEveryRoute(const http::Request& req, RouteMatch& match) const {
  for (const auto& route : routes_) {
    if (route->Match(req, match)) return true;
  }
  return false;
}

// Also used for nested routers, where returning true with a fallback handler makes the enclosing
// route accept the request, provided its other matchers do.
bool Router::Match(const http::Request& req, RouteMatch& match) const {
  if (matchRoutes(req, match)) return true;
  if (match.MatchErr == &ErrMethodMismatch() && MethodNotAllowedHandler) {
    match.Handler = MethodNotAllowedHandler.get();
    return true;
  }
  if (NotFoundHandler) {
    match.Handler = NotFoundHandler.get();
    return true;
  }
  return false;
}

// Returns the handler that should serve, or null when the answer, a redirect or a 405, has already
// been written.
http::Handler* Router::Dispatch(http::ResponseWriter& w, http::Request& r, http::DispatchScope& /*scope*/) {
  if (!skipClean_) {
    // Declared outside the branch because `path` may point into it until the redirect is decided.
    std::string escaped;
    std::string_view path = r.url.path;
    if (useEncodedPath_) {
      escaped = r.url.EscapedPath();
      path = escaped;
    }
    if (!isClean(path)) {
      std::string cleaned = cleanPath(path);
      // Redirects only to a different path, which prevents a loop.
      if (cleaned != path) {
        // Copying the whole URL preserves the query: for "/a//b?x=1" only the path changes, to
        // "/a/b".
        http::URL u = r.url;
        if (useEncodedPath_) {
          (void)u.SetEscapedPath(cleaned);
        } else {
          u.path = cleaned;
          // The raw form still encodes the old path and must not contradict the new one.
          u.raw_path.clear();
        }
        w.Header().Set("Location", u.String());
        w.WriteHeader(http::kStatusMovedPermanently);
        return nullptr;
      }
    }
  }

  RouteMatch match;
  // Router::Match is not used here because it reports fallback handlers as matches, and those are
  // to be served without a stored context.
  const bool routed = matchRoutes(r, match);
  if (!routed) {
    // The fallback handlers serve without variables: no route took the request.
    if (match.MatchErr == &ErrMethodMismatch() && MethodNotAllowedHandler) return MethodNotAllowedHandler.get();
    if (NotFoundHandler) return NotFoundHandler.get();
  }
  if (routed && match.Handler != nullptr) {
    // The request continues with a context that carries the match; the scope gives the
    // caller's back, so that its request is left as it came, without copying it.
    r.SetContext(r.Ctx().WithValue(kContextKey, contextValue{std::move(match.Vars), match.Route}));
    return match.Handler;
  }
  if (match.MatchErr == &ErrMethodMismatch()) {
    w.WriteHeader(http::kStatusMethodNotAllowed);
    return nullptr;
  }
  // Reached when no route matched and no fallback applied, and also when the matching route has no
  // handler.
  return http::NotFoundHandler().get();
}

asio::awaitable<void> Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  http::DispatchScope scope(w, r);
  // The scope lives in the coroutine's frame, so it outlasts the awaited handler, which writes
  // through the scope's writer. A null handler means that the response is already written.
  if (http::Handler* serving = http::Resolve(*this, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
}

// Null if no router has stored a match in the context, which differs from an empty map: a matched
// route without variables. The result points into the context, so do not keep it beyond the
// request.
const VarsMap* Vars(const http::Request& r) {
  const contextValue* v = r.Ctx().Value(kContextKey);
  return v ? &v->vars : nullptr;
}

const Route* CurrentRoute(const http::Request& r) {
  const contextValue* v = r.Ctx().Value(kContextKey);
  return v ? v->route : nullptr;
}

}  // namespace lib::mux

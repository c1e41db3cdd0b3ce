// The HTTP request router: an ordered list of routes, each a set of matchers (host, path,
// path-prefix and query templates with variables, methods, headers, header patterns, schemes,
// predicates, nested routers) and one handler. A request goes to the first route whose
// matchers all accept it; the captured variables travel in the request's context.
//
//   auto r = lib::mux::NewRouter();
//   r->Methods({"GET"}).Path("/users/{id:[0-9]+}").Handler(h);
//   co_await r->ServeHTTP(w, req);           // in h: lib::mux::Vars(req)->at("id")
//
// A router is built on one thread, then only serves: matching takes no lock and reads the
// routes and their compiled templates only, so any number of requests may match at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace lib::mux {

class Route;
class Router;
struct RouteMatch;
struct routeRegexp;
struct routeRegexpGroup;

// The variables captured by a route's templates: name to captured text.
using VarsMap = std::map<std::string, std::string, std::less<>>;

// The error noted in RouteMatch::MatchErr when routes failed only on their method; its text is
// "method is not allowed".
const platform::core::Error& ErrMethodMismatch();

// The error text that a Walk function returns to skip a route's nested routers.
inline constexpr std::string_view kSkipRouter = "skip this router";

// A predicate matcher: accepts when the function returns true. Runs on request threads.
using MatcherFunc = std::function<bool(const platform::http::Request&, RouteMatch&)>;

// Changes the variables before a URL is built from a route's templates.
using BuildVarsFunc = std::function<VarsMap(VarsMap)>;

// One request's match record, made fresh per request.
struct RouteMatch {
  // The first route that completed a match; for a nested match, the innermost route.
  const ::lib::mux::Route* Route = nullptr;
  // The handler that serves the request; owned by the router (which outlives the request).
  platform::http::Handler* Handler = nullptr;
  VarsMap Vars;
  // None, or &ErrMethodMismatch().
  const platform::core::Error* MatchErr = nullptr;
  // Scratch for predicate matchers: texts a matcher derives from the request once and reuses
  // on every route it is tried on, so that trying many routes costs no further allocation.
  // `memoKey` identifies the matcher kind that filled `memo` (null: empty).
  const void* memoKey = nullptr;
  std::string memo[2];
};

// What every matcher kind implements. Match must be safe to call from many threads at once.
class matcher {
 public:
  virtual ~matcher() = default;
  virtual bool Match(const platform::http::Request& req, RouteMatch& match) const = 0;
  // A failing method matcher does not end a route's attempt (it may turn 404 into 405).
  virtual bool IsMethodMatcher() const { return false; }
};

class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  // Builders. Each returns this route; once the route holds an error, they leave it unchanged.
  Route& Handler(platform::http::HandlerPtr handler);
  Route& HandlerFunc(platform::http::HandlerFn fn);
  Route& Host(std::string_view tpl);
  Route& Path(std::string_view tpl);
  Route& PathPrefix(std::string_view tpl);
  // Keys and value templates alternating: {"page", "{p:[0-9]+}", "lang", ""}.
  Route& Queries(const std::vector<std::string>& pairs);
  Route& Methods(const std::vector<std::string>& methods);
  // Header names and values alternating; an empty value asks only for presence.
  Route& Headers(const std::vector<std::string>& pairs);
  // Header names and unanchored RE2 patterns alternating.
  Route& HeadersRegexp(const std::vector<std::string>& pairs);
  Route& Schemes(const std::vector<std::string>& schemes);
  Route& MatcherFunc(::lib::mux::MatcherFunc fn);
  Route& Priority(int64_t priority);
  Route& Name(std::string_view name);
  Route& BuildOnly();
  Route& BuildVarsFunc(::lib::mux::BuildVarsFunc fn);
  // A nested router whose routes this route's match also requires (one of them must match).
  // The router is owned by the route.
  Router& Subrouter();

  // Readers.
  const platform::http::HandlerPtr& GetHandler() const { return handler_; }
  const std::string& GetName() const { return name_; }
  int64_t GetPriority() const { return priority_; }
  // The first error met while building the route, or none.
  const std::optional<platform::core::Error>& GetError() const { return err_; }
  bool SkipClean() const { return skipClean_; }
  bool IsBuildOnly() const { return buildOnly_; }

  // Template getters: the texts as given (a nested route's path includes the outer prefix).
  platform::core::Result<std::string> GetPathTemplate() const;
  platform::core::Result<std::string> GetHostTemplate() const;
  platform::core::Result<std::vector<std::string>> GetQueriesTemplates() const;
  platform::core::Result<std::vector<std::string>> GetMethods() const;

  // URL building from the templates and alternating variable names and values.
  platform::core::Result<platform::http::URL> URL(const std::vector<std::string>& pairs) const;
  platform::core::Result<platform::http::URL> URLHost(const std::vector<std::string>& pairs) const;
  platform::core::Result<platform::http::URL> URLPath(const std::vector<std::string>& pairs) const;

  // True when every matcher accepts; fills `match` (see RouteMatch).
  bool Match(const platform::http::Request& req, RouteMatch& match) const;

 private:
  friend class Router;
  explicit Route(Router* parent);

  // The route's template group, created as a copy of the owning route's group.
  routeRegexpGroup& getRegexpGroup();
  platform::core::Status addRegexpMatcher(std::string_view tpl, int type);
  Route& addMatcher(std::shared_ptr<const matcher> m);
  void setError(platform::core::Error err);
  void setMatch(const platform::http::Request& req, RouteMatch& match) const;
  bool matchAll(const platform::http::Request& req, RouteMatch& match) const;
  platform::core::Result<VarsMap> prepareVars(const std::vector<std::string>& pairs) const;
  std::string buildScheme() const;

  Router* parent_;
  platform::http::HandlerPtr handler_;
  std::vector<std::shared_ptr<const matcher>> matchers_;
  // Set once a nested router is among the matchers: a failed attempt must then undo what the
  // nested router recorded in the match.
  bool hasNested_ = false;
  std::unique_ptr<routeRegexpGroup> regexp_;
  bool strictSlash_ = false;
  bool skipClean_ = false;
  bool useEncodedPath_ = false;
  std::string buildScheme_;
  bool buildOnly_ = false;
  std::string name_;
  std::optional<platform::core::Error> err_;
  int64_t priority_ = 0;
  ::lib::mux::BuildVarsFunc buildVarsFunc_;
  // Nested routers handed out after the route failed; kept alive but never matched.
  std::vector<std::unique_ptr<Router>> orphans_;
};

// Walks routes depth first; `ancestors` are the routes that lead to `route`. Returning an error
// with the text kSkipRouter skips the route's nested routers; any other error ends the walk.
using WalkFunc =
    std::function<platform::core::Status(Route& route, Router& router, const std::vector<Route*>& ancestors)>;

class Router : public platform::http::Handler {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() override;

  // Used when no route matches; absent unless set.
  platform::http::HandlerPtr NotFoundHandler;
  // Used when routes failed only on their method; absent unless set.
  platform::http::HandlerPtr MethodNotAllowedHandler;
  // Has no effect; kept for the users that set it.
  bool KeepContext = false;

  // A new route at the end of the list, with this router's flags, priority 0, no handler.
  Route& NewRoute();

  // NewRoute followed by the route builder of the same name.
  Route& Host(std::string_view tpl);
  Route& Path(std::string_view tpl);
  Route& PathPrefix(std::string_view tpl);
  Route& Methods(const std::vector<std::string>& methods);
  Route& Headers(const std::vector<std::string>& pairs);
  Route& Queries(const std::vector<std::string>& pairs);
  Route& Schemes(const std::vector<std::string>& schemes);
  Route& MatcherFunc(::lib::mux::MatcherFunc fn);
  Route& BuildVarsFunc(::lib::mux::BuildVarsFunc fn);
  // Path followed by Handler.
  Route& Handle(std::string_view tpl, platform::http::HandlerPtr handler);
  Route& HandleFunc(std::string_view tpl, platform::http::HandlerFn fn);

  Router& StrictSlash(bool value);
  Router& SkipClean(bool value);
  Router& UseEncodedPath();

  // Reorders the routes by descending priority (not stable). Nested routers keep their order.
  // A derived router may build lookup structures over the final order here.
  virtual void SortRoutes();

  // The named route, or null.
  Route* Get(std::string_view name) const;
  Route* GetRoute(std::string_view name) const { return Get(name); }

  platform::core::Status Walk(const WalkFunc& fn);

  const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

  // True when a route (or a not-found/method-not-allowed handler) takes the request.
  bool Match(const platform::http::Request& req, RouteMatch& match) const;

  // Cleans the path (301 to the cleaned form unless SkipClean), then serves the request with
  // the matching route's handler, or answers 405 (empty body) after a method mismatch, or 404
  // "404 page not found". The handler gets `r` with a context that carries the variables
  // (Vars); `r` gets its own context back when the handler returns.
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // ServeHTTP's choice without its frame: the handler to serve `r` (with the match in r's
  // context, which `scope` gives back), or null when the answer (301, 405) is written.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;

 protected:
  // Tries the routes that may take the request, in list order, until one matches; without
  // the fallback handlers. A derived router may skip routes that provably cannot match, as
  // long as every observable result (chosen route, variables, MatchErr) stays that of
  // matchEveryRoute. Runs on request threads.
  virtual bool matchRoutes(const platform::http::Request& req, RouteMatch& match) const {
    return matchEveryRoute(req, match);
  }
  // Tries every route in list order until one matches.
  bool matchEveryRoute(const platform::http::Request& req, RouteMatch& match) const;

 private:
  friend class Route;
  // The nested router of `parent`.
  explicit Router(Route* parent);
  platform::core::Status walk(const WalkFunc& fn, std::vector<Route*>& ancestors);
  std::map<std::string, Route*, std::less<>>& namedRoutes();

  Route* parent_ = nullptr;
  std::vector<std::unique_ptr<Route>> routes_;
  // Only the top-level router holds names; nested routers use it through their parents.
  std::map<std::string, Route*, std::less<>> namedRoutes_;
  bool strictSlash_ = false;
  bool skipClean_ = false;
  bool useEncodedPath_ = false;
};

// A router with an empty named-route map and every flag false.
std::shared_ptr<Router> NewRouter();

// The variables the router stored for the route that matched `r` (an empty map when it
// captured none); null when no route of a router took the request. Valid while r's context is.
const VarsMap* Vars(const platform::http::Request& r);

// The route that matched `r`, or null (same lifetime rule as Vars).
const Route* CurrentRoute(const platform::http::Request& r);

// The path as the router's cleaning leaves it: "/" for empty, a leading "/", no "//", "." or
// "..", a trailing "/" kept when there was one.
std::string cleanPath(std::string_view p);

}  // namespace lib::mux

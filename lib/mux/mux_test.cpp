/*
 * Checks the router from the outside by building small routers, sending them requests held in
 * memory and reading what comes back. A Req is turned into a request by MakeRequest, ServeHTTP
 * runs to its end under RunSync, and a Named handler writes its own name as the body and stores
 * the variables it saw in a Served. The returned Recorder then shows the status, headers and body,
 * so a test can tell which route answered. Tables of single-route cases go through RunMatchCases,
 * while ordering, nesting, cleaning, naming and walking have tests of their own. Some tests change
 * a router between requests, which works because each Serve call finishes its request before it
 * returns.
 */
#include "lib/mux/mux.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/http/url.h"

namespace lib::mux {
namespace {

namespace http = platform::http;

// Keeps a response in memory. A code of 0 means that neither a status nor a body has been written
// yet.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int status) override {
    // The first status wins, as on a real connection where the status line has already gone out.
    if (code == 0) code = status;
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    // A body without an explicit status implies 200. Named handlers rely on this, since they never
    // call WriteHeader.
    if (code == 0) code = 200;
    body.append(data);
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<http::ErrorCode> Flush() override { co_return http::ErrorCode{}; }
  platform::core::Result<http::ConnPtr> Hijack() override {
    return platform::core::Failf("recorder cannot be hijacked");
  }
  http::Header header;
  int code = 0;
  std::string body;
};

// Runs one coroutine to completion on the calling thread, with an io_context of its own. The
// completion handler runs inside io.run(), so the promise is already set when get() is called and
// the captured reference to it is still valid.
void RunSync(asio::awaitable<void> op) {
  asio::io_context io;
  std::promise<void> done;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    // An exception from the coroutine is carried through the promise, so that get() rethrows it in
    // the test body instead of losing it.
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  io.run();
  done.get_future().get();
}

// The defaults describe a plain GET of "/" on example.com, so a case names only what differs.
// Designated initializers must follow the declaration order: method, target, host, headers.
struct Req {
  std::string method = "GET";
  std::string target = "/";  // origin or absolute form
  std::string host = "example.com";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

http::Request MakeRequest(const Req& spec) {
  http::Request r;
  r.method = spec.method;
  auto url = http::ParseRequestURI(spec.target);
  // ASSERT_TRUE needs a function returning void, so a bad target is only recorded as a failure
  // here, and the check on the next line keeps the empty result from being dereferenced.
  EXPECT_TRUE(url.has_value()) << spec.target;
  if (url) r.url = *url;
  r.request_uri = spec.target;
  r.host = spec.host;
  // Add keeps repeated names as separate values; the "header one of values" case sends Accept
  // twice and needs both.
  for (const auto& [k, v] : spec.headers) r.header.Add(k, v);
  return r;
}

// A handler that records the variables it was given and answers with its name.
struct Served {
  std::string name;
  // Three outcomes stay apart: nullopt when the handler never ran or Vars gave null, an empty map
  // when a route matched without captures, and a filled map otherwise.
  std::optional<VarsMap> vars;
};

// `out` may be null when only the body matters; otherwise it must outlive the handler, which keeps
// the bare pointer.
http::HandlerPtr Named(std::string name, Served* out) {
  return http::HandlerFunc([name, out](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (out) {
      out->name = name;
      const VarsMap* v = Vars(r);
      // The map is copied because the pointer from Vars is valid only while the request's context
      // is, and the tests read the result after ServeHTTP has returned.
      out->vars = v ? std::optional<VarsMap>(*v) : std::nullopt;
    }
    co_await w.Write(name);
  });
}

// Uses a fresh recorder and request per call, but a Served shared by several handlers is not
// reset: after a request that no handler takes, it still holds the previous result.
Recorder Serve(Router& router, const Req& spec) {
  Recorder w;
  http::Request r = MakeRequest(spec);
  RunSync(router.ServeHTTP(w, r));
  return w;
}

TEST(MuxTemplates, BuildErrors) {
  struct Case {
    std::string name;
    std::function<void(Route&)> build;
    std::string err;
  };
  // Messages are compared whole. Errors about a variable quote just its brace part, "{:x}" rather
  // than "/{:x}", while unbalanced braces quote the full template. The last row shows that quotes
  // and newlines inside a template come out escaped.
  const std::vector<Case> cases = {
      {"unbalanced open", [](Route& r) { r.Path("/a/{b"); }, R"(mux: unbalanced braces in "/a/{b")"},
      {"unbalanced close", [](Route& r) { r.Path("/a/b}"); }, R"(mux: unbalanced braces in "/a/b}")"},
      {"missing name", [](Route& r) { r.Path("/{:x}"); }, R"(mux: missing name or pattern in "{:x}")"},
      {"missing pattern", [](Route& r) { r.Host("{a:}.com"); }, R"(mux: missing name or pattern in "{a:}")"},
      {"no slash", [](Route& r) { r.Path("a/b"); }, R"(mux: path must start with a slash, got "a/b")"},
      {"prefix no slash", [](Route& r) { r.PathPrefix("api"); }, R"(mux: path must start with a slash, got "api")"},
      {"duplicated host/path var", [](Route& r) { r.Host("{v}.com").Path("/{v}"); },
       R"(mux: duplicated route variable "v")"},
      {"duplicated path/query var",
       [](Route& r) {
         // The query claims "v" first and the path clashes with it, so names must be unique across
         // kinds of template and not just within one.
         r.Queries({"q", "{v}"}).Path("/{v}");
       },
       R"(mux: duplicated route variable "v")"},
      {"odd queries", [](Route& r) { r.Queries({"a"}); }, "mux: number of parameters must be multiple of 2, got [a]"},
      {"odd headers",
       [](Route& r) {
         // Three entries leave "X-B" without a value; the message prints the whole list, separated
         // by spaces.
         r.Headers({"X-A", "1", "X-B"});
       },
       "mux: number of parameters must be multiple of 2, got [X-A 1 X-B]"},
      {"odd header regexps", [](Route& r) { r.HeadersRegexp({"X-A"}); },
       "mux: number of parameters must be multiple of 2, got [X-A]"},
      {"named twice", [](Route& r) { r.Name("a").Name("b"); }, R"(mux: route already has name "a", can't set "b")"},
      {"quoted template", [](Route& r) { r.Path("x\"\n"); }, R"(mux: path must start with a slash, got "x\"\n")"},
  };
  for (const auto& c : cases) {
    auto router = NewRouter();
    Route& route = router->NewRoute();
    c.build(route);
    // Stops the test before the optional is dereferenced when a case unexpectedly builds without
    // error.
    ASSERT_TRUE(route.GetError().has_value()) << c.name;
    EXPECT_EQ(route.GetError()->What(), c.err) << c.name;
  }
}

TEST(MuxTemplates, PatternCompileErrorsAreKept) {
  auto router = NewRouter();
  // The braces balance, so the template splits into the name "id" and the pattern "[0-9"; the
  // failure comes from compiling that pattern, whose character class is never closed. Only a part
  // of the message is checked, as the wording belongs to the regexp library.
  Route& bad_var = router->NewRoute().Path("/{id:[0-9}");
  ASSERT_TRUE(bad_var.GetError().has_value());
  EXPECT_NE(bad_var.GetError()->What().find("missing ]"), std::string::npos) << bad_var.GetError()->What();
  Route& bad_header = router->NewRoute().HeadersRegexp({"X-A", "(a"});
  ASSERT_TRUE(bad_header.GetError().has_value());
}

TEST(MuxTemplates, FailedRouteNeverMatchesAndIgnoresLaterBuilders) {
  // One template for each way to fail: unbalanced braces, a missing name and a missing leading
  // slash.
  for (std::string tpl : {"/a/{b", "/{:x}", "a/b"}) {
    auto router = NewRouter();
    Served served;
    Route& route = router->NewRoute().Path(tpl);
    // Each of these builders is valid alone, and Path("/") would match the request sent below.
    // They must have no effect because the route already holds an error, which is why the handler
    // stays null.
    route.Methods({"GET"}).Handler(Named("h", &served)).Path("/");
    EXPECT_EQ(route.GetHandler(), nullptr) << tpl;
    std::string first = route.GetError()->What();
    // Two more valid builders, to show that the stored error is the first one and is neither
    // cleared nor replaced.
    route.Host("{x}").PathPrefix("/");
    EXPECT_EQ(route.GetError()->What(), first);
    Recorder w = Serve(*router, {.target = "/"});
    EXPECT_EQ(w.code, 404) << tpl;
  }
}

// One route, one request and the expected outcome. `vars` is compared as a whole map, and only
// when `match` is true, so an unexpected extra capture fails the case too.
struct MatchCase {
  std::string name;
  std::function<void(Route&)> build;
  Req req;
  bool match;
  VarsMap vars = {};
};

void RunMatchCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto router = NewRouter();
    // With cleaning off, no redirect can answer before the matchers are tried. The flag is set
    // before NewRoute because a route takes over the router's flags when it is created.
    router->SkipClean(true);
    Served served;
    Route& route = router->NewRoute();
    c.build(route);
    // Added after the case's own builders; had one of them failed, this call would be ignored,
    // which the next assertion reports as a build error instead of a puzzling mismatch.
    route.Handler(Named("h", &served));
    ASSERT_FALSE(route.GetError().has_value()) << c.name << ": " << route.GetError()->What();
    Recorder w = Serve(*router, c.req);
    if (c.match) {
      EXPECT_EQ(served.name, "h") << c.name;
      ASSERT_TRUE(served.vars.has_value()) << c.name;
      EXPECT_EQ(*served.vars, c.vars) << c.name;
    } else {
      EXPECT_EQ(served.name, "") << c.name;
      // Not pinned to 404, because a route that fails only on its method gives 405, as in "method
      // byte for byte".
      EXPECT_NE(w.code, 200) << c.name;
    }
  }
}

TEST(MuxMatch, HostTemplates) {
  auto sub = [](Route& r) { r.Host("{sub}.example.com"); };
  // For a target such as "/", the host comes from the request's host with the port cut, so
  // "api.example.com:8080" gives sub = "api". For an absolute target the URL's host is used with
  // its port, so the same name with ":8080" fails, and a differing host field ("other") is
  // ignored. Letter case does not matter for matching, yet the capture keeps it: "API".
  RunMatchCases({
      {"variable label", sub, {.host = "api.example.com"}, true, {{"sub", "api"}}},
      {"domain in capitals", sub, {.host = "API.EXAMPLE.COM"}, true, {{"sub", "API"}}},
      {"port cut at colon", sub, {.host = "api.example.com:8080"}, true, {{"sub", "api"}}},
      {"absolute form keeps port",
       sub,
       {.target = "http://api.example.com:8080/", .host = "api.example.com:8080"},
       false},
      {"absolute form without port",
       sub,
       {.target = "http://api.example.com/", .host = "other"},
       true,
       {{"sub", "api"}}},
      {"label cannot hold a dot", sub, {.host = "a.b.example.com"}, false},
      {"literal host any case", [](Route& r) { r.Host("Example.com"); }, {.host = "EXAMPLE.com:80"}, true},
      {"literal host differs", [](Route& r) { r.Host("example.com"); }, {.host = "example.org"}, false},
      {"host matched whole", [](Route& r) { r.Host("example.com"); }, {.host = "www.example.com"}, false},
      {"custom pattern", [](Route& r) { r.Host("{n:[0-9]+}.x.io"); }, {.host = "42.x.io"}, true, {{"n", "42"}}},
  });
}

TEST(MuxMatch, PathTemplates) {
  auto users = [](Route& r) { r.Path("/users/{id:[0-9]+}"); };
  auto api = [](Route& r) { r.PathPrefix("/api"); };
  // A path template must cover the whole path, while a prefix may stop anywhere, even inside a
  // segment ("/apix"). In "/{a:(x|y)z}/{b}" the pattern brings a group of its own: for "/yz/q" the
  // groups are "yz", "y" and "q", so b must be "q" and not the inner "y".
  RunMatchCases({
      {"numeric id", users, {.target = "/users/42"}, true, {{"id", "42"}}},
      {"trailing slash", users, {.target = "/users/42/"}, false},
      {"non numeric", users, {.target = "/users/x"}, false},
      {"prefix exact", api, {.target = "/api"}, true},
      {"prefix below", api, {.target = "/api/users"}, true},
      {"prefix without boundary", api, {.target = "/apix"}, true},
      {"prefix elsewhere", api, {.target = "/v1/api"}, false},
      {"two variables", [](Route& r) { r.Path("/{a}/{b}"); }, {.target = "/x/y"}, true, {{"a", "x"}, {"b", "y"}}},
      {"nested group in pattern",
       [](Route& r) { r.Path("/{a:(x|y)z}/{b}"); },
       {.target = "/yz/q"},
       true,
       {{"a", "yz"}, {"b", "q"}}},
      {"decoded path", [](Route& r) { r.Path("/a b"); }, {.target = "/a%20b"}, true},
      {"literal exact", [](Route& r) { r.Path("/x"); }, {.target = "/x/"}, false},
      {"literal metacharacters", [](Route& r) { r.Path("/a.b"); }, {.target = "/axb"}, false},
  });
}

TEST(MuxMatch, QueryTemplates) {
  // An empty value template asks only for the key; "page=3", "page=" and a bare "page" all pass.
  auto page = [](Route& r) { r.Queries({"page", ""}); };
  RunMatchCases({
      {"any value", page, {.target = "/?page=3"}, true},
      {"empty value", page, {.target = "/?page="}, true},
      {"bare key", page, {.target = "/?page"}, true},
      {"missing key", page, {.target = "/?other=1"}, false},
      {"no query", page, {.target = "/"}, false},
      {"fixed value",
       [](Route& r) {
         r.Queries({"a", "1"});
       },
       {.target = "/?a=1"},
       true},
      {"fixed value differs",
       [](Route& r) {
         // The value is compared whole, so "12" does not pass for "1".
         r.Queries({"a", "1"});
       },
       {.target = "/?a=12"},
       false},
      {"first value only",
       [](Route& r) {
         // Only the first value of a repeated key counts: "a=2&a=1" is seen as "2" and refused.
         r.Queries({"a", "1"});
       },
       {.target = "/?a=2&a=1"},
       false},
      {"decoded value",
       [](Route& r) {
         // The template is compared with the decoded value, where "+" has become a space.
         r.Queries({"q", "a b"});
       },
       {.target = "/?q=a+b"},
       true},
      {"variable",
       [](Route& r) {
         r.Queries({"p", "{p:[0-9]+}"});
       },
       {.target = "/?x=1&p=17"},
       true,
       {{"p", "17"}}},
      {"variable mismatch",
       [](Route& r) {
         r.Queries({"p", "{p:[0-9]+}"});
       },
       {.target = "/?p=x"},
       false},
      {"all pairs",
       [](Route& r) {
         // Pairs are looked up by key, so their order in the query does not matter, and "b="
         // satisfies the empty template.
         r.Queries({"a", "1", "b", ""});
       },
       {.target = "/?b=&a=1"},
       true},
      {"all pairs missing one",
       [](Route& r) {
         // Every pair is required; the missing "b" refuses the request although "a" fits.
         r.Queries({"a", "1", "b", ""});
       },
       {.target = "/?a=1"},
       false},
  });
}

TEST(MuxMatch, MethodsHeadersSchemesPredicates) {
  RunMatchCases({
      {"method upper-cased",
       [](Route& r) {
         // Methods are upper-cased when the route is built, but the request's method is not: the
         // next case sends "get" to a GET route and is refused.
         r.Methods({"get", "post"});
       },
       {.method = "POST"},
       true},
      {"method byte for byte", [](Route& r) { r.Methods({"GET"}); }, {.method = "get"}, false},
      {"header presence any case",
       [](Route& r) {
         r.Headers({"x-token", ""});
       },
       {.headers = {{"X-TOKEN", "whatever"}}},
       true},
      {"header missing",
       [](Route& r) {
         r.Headers({"X-Token", ""});
       },
       {},
       false},
      {"header one of values",
       [](Route& r) {
         // One equal value among several is enough, here the second.
         r.Headers({"Accept", "b"});
       },
       {.headers = {{"Accept", "a"}, {"Accept", "b"}}},
       true},
      {"header exact value",
       [](Route& r) {
         // Header values are compared for equality, so "bb" does not pass for "b".
         r.Headers({"Accept", "b"});
       },
       {.headers = {{"Accept", "bb"}}},
       false},
      {"header regexp unanchored",
       [](Route& r) {
         r.HeadersRegexp({"Content-Type", "json"});
       },
       {.headers = {{"Content-Type", "application/json; charset=utf-8"}}},
       true},
      {"header regexp no match",
       [](Route& r) {
         // The pattern may match anywhere in the value unless it anchors itself; "^json" fails
         // since the value begins with "application".
         r.HeadersRegexp({"Content-Type", "^json"});
       },
       {.headers = {{"Content-Type", "application/json"}}},
       false},
      {"scheme of absolute form",
       [](Route& r) { r.Schemes({"HTTPS"}); },
       {.target = "https://example.com/", .host = "example.com"},
       true},
      {"scheme of plain connection", [](Route& r) { r.Schemes({"https"}); }, {}, false},
      {"predicate",
       [](Route& r) { r.MatcherFunc([](const http::Request& q, RouteMatch&) { return q.host == "p"; }); },
       {.host = "p"},
       true},
      {"predicate refuses",
       [](Route& r) { r.MatcherFunc([](const http::Request&, RouteMatch&) { return false; }); },
       {},
       false},
  });
}

TEST(MuxRouter, PriorityOrder) {
  auto router = NewRouter();
  Served served;
  // All four routes accept every path, so the body shows purely which one was tried first. The
  // priorities are distinct because SortRoutes is not stable and ties would have no fixed order.
  router->NewRoute().PathPrefix("/").Priority(5).Handler(Named("p5", &served));
  router->NewRoute().PathPrefix("/").Priority(12).Handler(Named("p12", &served));
  router->NewRoute().PathPrefix("/").Priority(-1).Handler(Named("p-1", &served));
  router->NewRoute().PathPrefix("/").Priority(0).Handler(Named("p0", &served));
  EXPECT_EQ(Serve(*router, {}).body, "p5");  // creation order before sorting
  router->SortRoutes();
  std::vector<int64_t> order;
  for (const auto& r : router->Routes()) order.push_back(r->GetPriority());
  EXPECT_EQ(order, (std::vector<int64_t>{12, 5, 0, -1}));
  EXPECT_EQ(Serve(*router, {}).body, "p12");
}

TEST(MuxRouter, NotFoundAndMethodNotAllowed) {
  auto router = NewRouter();
  // The method matcher comes first but its failure does not end the attempt. POST /x then passes
  // the path and fails on the method alone, giving 405; POST /y fails the path as well, giving
  // 404.
  router->NewRoute().Methods({"GET"}).Path("/x").Handler(Named("x", nullptr));

  Recorder post_x = Serve(*router, {.method = "POST", .target = "/x"});
  EXPECT_EQ(post_x.code, 405);
  EXPECT_EQ(post_x.body, "");

  Recorder post_y = Serve(*router, {.method = "POST", .target = "/y"});
  EXPECT_EQ(post_y.code, 404);
  EXPECT_EQ(post_y.body, "404 page not found\n");
  EXPECT_EQ(post_y.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post_y.header.Get("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(Serve(*router, {.target = "/x"}).body, "x");

  // A later route that matches the method clears the mismatch.
  router->NewRoute().Methods({"POST"}).Path("/x").Handler(Named("post", nullptr));
  EXPECT_EQ(Serve(*router, {.method = "POST", .target = "/x"}).body, "post");
}

TEST(MuxRouter, NotFoundAndMethodNotAllowedHandlers) {
  auto router = NewRouter();
  Served served;
  router->NewRoute().Methods({"GET"}).Path("/x").Handler(Named("x", nullptr));
  router->NotFoundHandler = Named("nf", &served);
  // Without a method-not-allowed handler the not-found handler takes mismatches too.
  EXPECT_EQ(Serve(*router, {.method = "POST", .target = "/x"}).body, "nf");
  EXPECT_FALSE(served.vars.has_value());  // no route took it
  router->MethodNotAllowedHandler = Named("mna", nullptr);
  // The two handlers now split the work: a method mismatch goes to this one, while a path that no
  // route knows still goes to the not-found handler.
  EXPECT_EQ(Serve(*router, {.method = "POST", .target = "/x"}).body, "mna");
  EXPECT_EQ(Serve(*router, {.method = "POST", .target = "/y"}).body, "nf");
}

TEST(MuxRouter, PathCleaning) {
  struct Case {
    std::string target;
    int code;
    std::string location;
  };
  // "/a//b/../c" loses the empty segment, then ".." removes "b", leaving "/a/c". A ".." at the
  // root has nothing to remove, a trailing slash survives, and ".b" is an ordinary name. The query
  // is carried over to the Location unchanged.
  const std::vector<Case> cases = {
      {"/a//b/../c", 301, "/a/c"},
      {"/a/./b/", 301, "/a/b/"},
      {"/../a", 301, "/a"},
      {"/a/b/..", 301, "/a"},
      {"/a//b?x=1&y=2", 301, "/a/b?x=1&y=2"},
      {"/", 200, ""},
      {"/a/b/", 200, ""},
      {"/a/.b", 200, ""},
  };
  auto router = NewRouter();
  router->NewRoute().PathPrefix("/").Handler(Named("any", nullptr));
  for (const auto& c : cases) {
    Recorder w = Serve(*router, {.target = c.target});
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.header.Get("Location"), c.location) << c.target;
    if (c.code == 301) {
      EXPECT_EQ(w.body, "") << c.target;
    }
  }
  // Takes effect for a route that already exists, so cleaning follows the router's own flag at the
  // time of the request.
  router->SkipClean(true);
  EXPECT_EQ(Serve(*router, {.target = "/a//b/../c"}).code, 200);
}

TEST(MuxRouter, CleanPath) {
  // In "/a/../../b" the first ".." removes "a" and the second finds nothing left, so the result is
  // "/b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},    {"a", "/a"},          {"a/", "/a/"},  {"//", "/"}, {"/a/../../b", "/b"},
      {"/./", "/"}, {"/a/b/./", "/a/b/"}, {"/a/..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(MuxRouter, NestedRouters) {
  auto router = NewRouter();
  Served served;
  Route& api = router->NewRoute().PathPrefix("/api");
  Router& sub = api.Subrouter();
  // The nested route starts from a copy of the outer route's templates, so its full path is
  // "/api/users/{id}". This is why the prefix must be set on `api` before nested routes are added.
  sub.NewRoute().Path("/users/{id}").Handler(Named("user", &served));
  sub.NewRoute().Methods({"POST"}).Path("/items").Handler(Named("items", &served));
  // The outer route has a handler as well, yet the nested route's handler is the one that must
  // serve.
  api.Handler(Named("api", &served));

  // The nested route's path continues the outer prefix; its handler serves the request.
  Recorder w = Serve(*router, {.target = "/api/users/7"});
  EXPECT_EQ(w.body, "user");
  ASSERT_TRUE(served.vars.has_value());
  EXPECT_EQ(*served.vars, (VarsMap{{"id", "7"}}));
  EXPECT_EQ(Serve(*router, {.target = "/users/7"}).code, 404);
  // A nested method mismatch turns the outer not-found into 405.
  EXPECT_EQ(Serve(*router, {.target = "/api/items"}).code, 405);
  EXPECT_EQ(Serve(*router, {.method = "POST", .target = "/api/items"}).body, "items");
  auto tpl = sub.Routes()[0]->GetPathTemplate();
  ASSERT_TRUE(tpl.has_value());
  EXPECT_EQ(*tpl, "/api/users/{id}");
}

TEST(MuxRouter, NestedRouterWithoutHandlersPicksTheOuterHandler) {
  auto router = NewRouter();
  Route& outer = router->NewRoute().Handler(Named("outer", nullptr));
  Router& alternatives = outer.Subrouter();
  // Nested routes without handlers act as alternatives: one of them has to match, and the outer
  // route's handler then serves. For "/c" neither does, so the outer route fails although it has
  // no other matcher.
  alternatives.NewRoute().Path("/a");
  alternatives.NewRoute().Path("/b");
  EXPECT_EQ(Serve(*router, {.target = "/a"}).body, "outer");
  EXPECT_EQ(Serve(*router, {.target = "/b"}).body, "outer");
  EXPECT_EQ(Serve(*router, {.target = "/c"}).code, 404);
}

// A route whose nested router matched but whose own matchers then failed leaves nothing
// behind: the route that serves the request gets its own handler and variables.
TEST(MuxRouter, FailedRouteLeavesNoNestedMatchBehind) {
  auto router = NewRouter();
  Served served;
  Route& users = router->NewRoute().Handler(Named("users", &served));
  users.Subrouter().NewRoute().Path("/u/{id}");
  // Host must be added after the nested router. Matchers run in the order they were added, so
  // "/u/7" first matches the nested route and records id = "7", and only then does the host
  // refuse. With the host first, the nested router would not be reached and there would be nothing
  // to undo.
  users.Host("d.com");
  router->NewRoute().PathPrefix("/").Handler(Named("fallback", &served));

  Recorder w = Serve(*router, {.target = "/u/7", .host = "other.com"});
  EXPECT_EQ(w.body, "fallback");
  ASSERT_TRUE(served.vars.has_value());
  EXPECT_TRUE(served.vars->empty());
  EXPECT_EQ(Serve(*router, {.target = "/u/7", .host = "d.com"}).body, "users");
  EXPECT_EQ(*served.vars, (VarsMap{{"id", "7"}}));
}

TEST(MuxRouter, VarsAbsentWithoutRouterAndEmptyWithoutCaptures) {
  http::Request plain = MakeRequest({});
  EXPECT_EQ(Vars(plain), nullptr);
  auto router = NewRouter();
  Served served;
  router->NewRoute().Path("/x").Handler(Named("x", &served));
  Serve(*router, {.target = "/x"});
  ASSERT_TRUE(served.vars.has_value());
  EXPECT_TRUE(served.vars->empty());
}

TEST(MuxRouter, RequestContextRestoredAfterServing) {
  auto router = NewRouter();
  router->NewRoute().Path("/{v}").Handler(Named("x", nullptr));
  Recorder w;
  // The request is built here and not through Serve, because it has to be inspected after the
  // router is done with it.
  http::Request r = MakeRequest({.target = "/q"});
  RunSync(router->ServeHTTP(w, r));
  EXPECT_EQ(Vars(r), nullptr);
}

TEST(MuxRouter, NamedRoutesAndURLBuilding) {
  auto router = NewRouter();
  Route& user = router->NewRoute().Host("{sub}.example.com").Path("/users/{id:[0-9]+}").Name("user");
  // Names live in the top-level router, so a nested route can be found from the outer router and
  // an outer route from the nested one.
  Router& sub = router->NewRoute().PathPrefix("/v1").Subrouter();
  Route& nested = sub.NewRoute().Path("/x").Name("nested");
  EXPECT_EQ(router->Get("user"), &user);
  EXPECT_EQ(router->Get("nested"), &nested);
  EXPECT_EQ(sub.Get("user"), &user);
  EXPECT_EQ(router->Get("none"), nullptr);

  auto u = user.URL({"sub", "api", "id", "42"});
  ASSERT_TRUE(u.has_value()) << u.error().What();
  EXPECT_EQ(u->String(), "http://api.example.com/users/42");
  // Values are checked against the variable's own pattern, anchored at both ends, so a built URL
  // would match the route again.
  auto bad = user.URL({"sub", "api", "id", "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), R"(mux: variable "x" doesn't match, expected "^[0-9]+$")");
  // URLPath needs the path's variables only: the error is about "id", not about the equally absent
  // "sub".
  auto missing = user.URLPath({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), R"(mux: missing route variable "id")");
}

TEST(MuxRouter, WalkVisitsNestedRoutesAndCanSkip) {
  auto router = NewRouter();
  Route& a = router->NewRoute().PathPrefix("/a").Name("a");
  a.Subrouter().NewRoute().Path("/x").Name("ax");
  router->NewRoute().Path("/b").Name("b");
  std::vector<std::string> seen;
  auto st = router->Walk([&](Route& r, Router&, const std::vector<Route*>& ancestors) -> platform::core::Status {
    // The number of ancestors is the nesting depth, so "ax" is seen at 1, right after its outer
    // route "a" and before "b".
    seen.push_back(r.GetName() + ":" + std::to_string(ancestors.size()));
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:0", "ax:1", "b:0"}));
  seen.clear();
  st = router->Walk([&](Route& r, Router&, const std::vector<Route*>&) -> platform::core::Status {
    seen.push_back(r.GetName());
    // The skip text is not treated as a failure: "ax" is left out, the walk goes on to "b", and
    // Walk itself returns success.
    if (r.GetName() == "a") return platform::core::Failf("{}", kSkipRouter);
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(MuxRouter, StrictSlash) {
  auto router = NewRouter();
  // Both flags precede Path because routes take them over on creation. Cleaning is off so that
  // "/x//" reaches the matcher instead of being redirected to "/x/".
  router->StrictSlash(true).SkipClean(true);
  router->NewRoute().Path("/x/").Handler(Named("x", nullptr));
  EXPECT_EQ(Serve(*router, {.target = "/x/"}).body, "x");
  // The template ends in a slash but the request does not; the handler answers directly, without a
  // redirect. Just one slash is optional, so "/x//" below is not found.
  EXPECT_EQ(Serve(*router, {.target = "/x"}).body, "x");
  EXPECT_EQ(Serve(*router, {.target = "/x//"}).code, 404);
}

}  // namespace
}  // namespace lib::mux

/*
 * Checks that a router answers alike with its host index and with the linear walk over its routes,
 * and that the index files and merges positions as promised. Build turns a HostIndexReq into a
 * request, Observe routes it with the index on or off and records an Outcome, and ExpectSame
 * compares the two. Load makes the router from rule texts, and Logs captures the lines written
 * meanwhile, which count as part of the result. Tables fix the expected codes and bodies, then
 * Generator supplies seeded random rules and requests. Two further tests call indexedHosts and
 * Walk directly, without a router.
 */
#include "engine/pkg/rules/host_index.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/rules/rules.h"

namespace engine::rules {
namespace {

namespace http = platform::http;
namespace mux = lib::mux;
namespace rd = middlewares::requestdecorator;
using middlewares::testutil::NewServerRequest;
using middlewares::testutil::Recorder;
using middlewares::testutil::RunSync;

// How a request reaches the router.
enum class Decoration {
  kPlain,    // through the request decorator, as on an entry point
  kNone,     // straight to the router: no canonical host
  kFlatten,  // through a decorator with CNAME flattening (which finds no record: flat = host)
};

// A GET of "/" on a.com unless a field says otherwise. The tables name fields with designated
// initialisers, which must follow the declaration order, so moving a field here breaks them.
struct HostIndexReq {
  std::string method = "GET";
  std::string target = "/";
  std::string host = "a.com";
  std::vector<std::pair<std::string, std::string>> headers = {};
  Decoration decoration = Decoration::kPlain;
};

// Identifies the request in failure messages. The host comes straight before the target, as in
// "GET a.com/x X-A:1 (flattening)", and a plainly decorated request gets no suffix.
std::string Describe(const HostIndexReq& r) {
  std::string out = r.method + " " + r.host + r.target;
  for (const auto& [k, v] : r.headers) out += " " + k + ":" + v;
  if (r.decoration == Decoration::kNone) out += " (undecorated)";
  if (r.decoration == Decoration::kFlatten) out += " (flattening)";
  return out;
}

// The host goes in exactly as spelled, with its case, port and trailing dots, and the decorator
// derives its values from that spelling. With kNone the context stays as NewServerRequest left it.
http::Request Build(const HostIndexReq& spec) {
  http::Request r = NewServerRequest(spec.method, spec.target, spec.host);
  for (const auto& [k, v] : spec.headers) r.header.Add(k, v);
  if (spec.decoration == Decoration::kPlain) {
    r.SetContext(RunSync(rd::RequestDecorator().Decorate(r.Ctx(), r.host)));
  } else if (spec.decoration == Decoration::kFlatten) {
    // A missing resolver configuration ends every chain at the host itself.
    static const auto resolver = std::make_shared<rd::Resolver>(
        rd::ResolverSettings{.CnameFlattening = true, .ResolvConfig = "/nonexistent/ombrix-test/resolv.conf"});
    // The resolver is a function-local static, so it is built by the first flattened request and
    // shared by the later ones of the whole test run.
    r.SetContext(RunSync(rd::RequestDecorator(resolver).Decorate(r.Ctx(), r.host)));
  }
  return r;
}

// Writes the route's name and the variables it was given.
http::HandlerPtr Named(std::string name) {
  // The name is captured by value because the handler stays in the router after the caller's
  // string is gone. A request on "/u/7" that takes route r1 with an id variable gets the body "r1
  // id=7", which lets the tables check the chosen route and its variables in one string.
  return http::HandlerFunc([name](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::string body = name;
    if (const mux::VarsMap* vars = mux::Vars(r)) {
      for (const auto& [k, v] : *vars) body += " " + k + "=" + v;
    }
    co_await w.Write(body);
  });
}

// Everything a request leaves behind: the match record, the response and the log lines.
struct Outcome {
  // The fields up to methodMismatch come from Match, the code and body from ServeHTTP, and the log
  // lines from both calls together.
  bool matched = false;
  // Route and handler are compared by address: equal bodies are not enough, both walks must end at
  // the very same objects.
  const mux::Route* route = nullptr;
  const http::Handler* handler = nullptr;
  mux::VarsMap vars;
  bool methodMismatch = false;
  int code = 0;
  std::string body;
  std::vector<std::string> logs;

  // Compares every field, so a field added to this struct takes part in the index-against-linear
  // check without further work.
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o) {
  std::string out = std::to_string(o.code) + " \"" + o.body + "\"";
  if (o.methodMismatch) out += " method mismatch";
  for (const auto& l : o.logs) out += "\n  log: " + l;
  return out;
}

// googletest finds this by argument-dependent lookup when EXPECT_EQ fails; without it the message
// would show the raw bytes of the struct.
void PrintTo(const Outcome& o, std::ostream* os) { *os << Describe(o); }

// Captures the process logger's lines at `level`.
class Logs {
 public:
  // The current logger is saved before the new one is installed, and the destructor puts it back.
  // Objects of this class must therefore be destroyed in reverse order of creation, as scopes do.
  explicit Logs(log::Level level) : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New({.level = level, .sink = sink_, .timestamps = false}));
  }
  ~Logs() { log::SetLogger(saved_); }
  // Returns the lines added since the previous call. The sink keeps everything, and seen_ marks
  // how far earlier calls have read: with 5 lines in the sink and seen_ at 3, the result is the
  // last 2.
  std::vector<std::string> Take() {
    auto lines = sink_->Lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
  }

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
  std::size_t seen_ = 0;
};

// Routes the request twice, once through Match for the record and once through ServeHTTP for the
// response. A line that is logged per routing therefore appears twice in the outcome.
Outcome Observe(Router& router, bool indexed, http::Request& r, Logs& logs) {
  router.UseHostIndex(indexed);
  // Drops what was logged before this point, such as lines from loading the rules or decorating
  // the request. Otherwise the first of two observations would hold lines the second lacks.
  logs.Take();
  Outcome o;
  mux::RouteMatch match;
  o.matched = router.Match(r, match);
  o.route = match.Route;
  o.handler = match.Handler;
  o.vars = match.Vars;
  // The mismatch is recognised by the address of the one error object the mux hands out, not by
  // its text.
  o.methodMismatch = match.MatchErr == &mux::ErrMethodMismatch();
  Recorder w;
  RunSync(router.ServeHTTP(w, r));
  o.code = w.code;
  o.body = w.body;
  o.logs = logs.Take();
  return o;
}

// Serves `spec` with the index and with the linear walk and expects the same of both; returns
// the outcome.
Outcome ExpectSame(Router& router, const HostIndexReq& spec, Logs& logs, const std::string& context) {
  // One request object serves both observations, so the two walks see the same host, headers and
  // decorated context. Building it twice would let a difference in the setup pass for a difference
  // in the matching.
  http::Request r = Build(spec);
  Outcome linear = Observe(router, false, r, logs);
  Outcome indexed = Observe(router, true, r, logs);
  // The linear walk is the reference. This is an EXPECT, not an ASSERT, so the caller still
  // receives the indexed outcome and can compare it with its own expectation.
  EXPECT_EQ(indexed, linear) << context << "\n"
                             << Describe(spec) << "\nindexed: " << Describe(indexed)
                             << "\nlinear:  " << Describe(linear);
  return indexed;
}

struct Rule {
  std::string rule;
  int64_t priority = 0;
};

std::shared_ptr<Router> Load(const std::vector<Rule>& rules) {
  auto router = NewRouter().value();
  // The handler is named after the rule's place in the list, not its place after sorting. A rule
  // that fails still uses up its number: behind a failing first rule, the second is still r1.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Failing rules stay in: they leave routes that never match, which the index skips.
    (void)router->AddRoute(rules[i].rule, rules[i].priority, Named("r" + std::to_string(i)));
  }
  // Sorting must follow the last AddRoute, since the positions in the index are those of the
  // sorted routes.
  router->SortRoutes();
  return router;
}

TEST(HostIndex, IndexedAndLinearMatchingAgree) {
  struct Expect {
    HostIndexReq req;
    int code;
    std::string body;  // checked when not empty
  };
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    std::vector<Expect> requests;
  };
  // The index narrows the candidates, and the matchers still decide. In "trailing dots",
  // "a.com..." shares the key "a.com" with Host(`a.com.`), so r0 is tried and refuses: 404. In the
  // method mismatch case, GET /z on a.com first fails r0 on its method and then reaches r2 in the
  // any-host list, so the answer is 200 and not 405; GET / finds no such route and stays 405.
  const std::vector<Case> cases = {
      {"host case and ports",
       {{"Host(`Example.COM`)"}, {"Host(`b.com`) && Path(`/x`)"}},
       {{{.host = "example.com"}, 200, "r0"},
        {{.host = "EXAMPLE.com:8080"}, 200, "r0"},
        {{.target = "/x", .host = "B.com:80"}, 200, "r1"},
        {{.target = "/y", .host = "b.com"}, 404, ""},
        {{.host = "example.com", .decoration = Decoration::kFlatten}, 200, "r0"},
        {{.host = "c.com"}, 404, ""}}},
      {"IPv6 and IPv4 literals",
       {{"Host(`::1`)"}, {"Host(`[::1]`)"}, {"Host(`127.0.0.1`)"}},
       {{{.host = "[::1]:8080"}, 200, "r0"},
        {{.host = "[::1]"}, 200, "r1"},
        {{.host = "[::1]", .decoration = Decoration::kFlatten}, 200, "r1"},
        {{.host = "::1"}, 200, "r0"},
        {{.host = "127.0.0.1:443"}, 200, "r2"},
        {{.host = "[::2]:80"}, 404, ""}}},
      {"trailing dots",
       {{"Host(`a.com.`)", 3}, {"Host(`b.com`)", 2}, {"Host(`c.com..`)", 1}},
       {{{.host = "a.com"}, 200, "r0"},
        {{.host = "a.com."}, 200, "r0"},
        {{.host = "a.com.."}, 200, "r0"},
        {{.host = "a.com..."}, 404, ""},
        {{.host = "b.com."}, 200, "r1"},
        {{.host = "c.com."}, 200, "r2"},
        {{.host = "c.com"}, 404, ""},
        // Flattened hosts compare without the trailing-dot rule.
        {{.host = "a.com", .decoration = Decoration::kFlatten}, 404, ""},
        {{.host = "b.com.", .decoration = Decoration::kFlatten}, 404, ""},
        {{.host = "b.com", .decoration = Decoration::kFlatten}, 200, "r1"}}},
      {"alternatives of hosts and the other spellings of Host",
       {{"HOST(`a.com`) || hostheader(`b.com`)"},
        {"Hostheader(`c.com`, `d.com`) && Method(`GET`)"},
        {"(Host(`e.com`) || Host(`f.com`)) && PathPrefix(`/p`)"}},
       {{{.host = "a.com"}, 200, "r0"},
        {{.host = "b.com"}, 200, "r0"},
        {{.host = "d.com"}, 200, "r1"},
        {{.method = "PUT", .host = "c.com"}, 405, ""},
        {{.target = "/p/q", .host = "f.com"}, 200, "r2"},
        {{.target = "/q", .host = "e.com"}, 404, ""}}},
      {"rules that can match other hosts stay in the any-host list",
       {{"!Host(`a.com`)"},
        {"Host(`a.com`) || Path(`/open`)"},
        {"HostRegexp(`{sub:[a-z]+}.a.com`)"},
        {"Path(`/x`) && Host(`b.com`)"},
        {"Headers(`X-A`, `1`)"},
        {"Host(`\xc3\xa9.fr`)"}},
       {{{.target = "/open", .host = "z.com"}, 200, "r1"},
        {{.host = "www.a.com"}, 200, "r2 sub=www"},
        {{.target = "/x", .host = "b.com"}, 200, "r3"},
        {{.target = "/x", .host = "z.com", .headers = {{"X-A", "1"}}}, 200, "r4"},
        {{.host = "\xc3\xa9.fr"}, 200, "r5"},
        {{.host = "\xc3\x89.fr", .decoration = Decoration::kFlatten}, 404, ""},
        {{.host = "a.com"}, 200, "r1"}}},
      {"host and path rules of equal and differing priorities",
       {{"Host(`a.com`) && Path(`/x`)", 5},
        {"Path(`/x`)", 5},
        {"PathPrefix(`/`)", 5},
        {"Host(`a.com`)", 5},
        {"Host(`b.com`)", 9},
        {"PathPrefix(`/x`)", 7},
        {"Host(`b.com`) && PathPrefix(`/`)", 1}},
       {{{.target = "/x", .host = "a.com"}, 200, ""},
        {{.target = "/y", .host = "a.com"}, 200, ""},
        {{.target = "/x", .host = "b.com"}, 200, "r4"},
        {{.target = "/x", .host = "c.com"}, 200, "r5"},
        {{.target = "/y", .host = "c.com"}, 200, ""}}},
      {"a method mismatch on an indexed route, then an any-host route",
       {{"Host(`a.com`) && Method(`POST`)"}, {"Method(`PUT`) && Host(`b.com`)"}, {"PathPrefix(`/z`)"}},
       {{{.target = "/z", .host = "a.com"}, 200, "r2"},
        {{.target = "/", .host = "a.com"}, 405, ""},
        {{.method = "POST", .target = "/", .host = "a.com"}, 200, "r0"},
        {{.target = "/", .host = "b.com"}, 405, ""},
        {{.target = "/", .host = "c.com"}, 404, ""}}},
      {"nested routers, method mismatches inside them and variables",
       {{"(Host(`a.com`) && Method(`GET`)) || Host(`b.com`)"},
        {"Host(`c.com`) && (Path(`/x`) || Path(`/u/{id:[0-9]+}`))"},
        {"Path(`/u/{id:[0-9]+}`) && Host(`d.com`)", 100},
        {"Host(`e.com`) && Query(`q`, `{v}`)"}},
       {{{.method = "POST", .host = "a.com"}, 405, ""},
        {{.method = "POST", .host = "b.com"}, 200, "r0"},
        {{.target = "/u/7", .host = "c.com"}, 200, "r1 id=7"},
        {{.target = "/u/7", .host = "d.com"}, 200, "r2 id=7"},
        // The path-first route that fails on its host leaves nothing behind.
        {{.target = "/u/8", .host = "c.com"}, 200, "r1 id=8"},
        {{.target = "/?q=9", .host = "e.com"}, 200, "r3 v=9"}}},
      {"undecorated requests warn once, whichever routes they are tried on",
       {{"Host(`a.com`)"}, {"Host(`b.com`) || Host(`c.com`)"}, {"PathPrefix(`/x`)"}},
       {{{.host = "a.com", .decoration = Decoration::kNone}, 404, ""},
        {{.target = "/x", .host = "c.com", .decoration = Decoration::kNone}, 200, "r2"}}},
  };
  for (const auto& c : cases) {
    Logs logs(log::Level::kInfo);
    // One router serves all requests of a case, with the index switched on and off between them,
    // so an earlier request that changed its state would show up in a later comparison.
    auto router = Load(c.rules);
    for (const auto& e : c.requests) {
      Outcome got = ExpectSame(*router, e.req, logs, c.name);
      // The agreement checked by ExpectSame would also hold if both walks were wrong in the same
      // way; the written code and body rule that out.
      EXPECT_EQ(got.code, e.code) << c.name << ": " << Describe(e.req);
      if (!e.body.empty()) {
        EXPECT_EQ(got.body, e.body) << c.name << ": " << Describe(e.req);
      }
    }
  }
}

TEST(HostIndex, FlatteningDebugLinesAreKept) {
  // Every route host a flattened request fails logs a debug line; the index must not drop any.
  Logs logs(log::Level::kDebug);
  // The index files the first two routes under hosts the request does not have, so a walk over the
  // any-host list alone would reach r2 without trying them and their debug lines would be missing.
  auto router = Load({{"Host(`a.com`)"}, {"Host(`b.com`, `c.com`)"}, {"PathPrefix(`/`)"}});
  Outcome got = ExpectSame(*router, {.host = "d.com", .decoration = Decoration::kFlatten}, logs, "debug");
  EXPECT_EQ(got.body, "r2");
  std::size_t debug = 0;
  // The comparison yields a bool, which adds 1 for a line that holds the text and 0 otherwise.
  for (const auto& l : got.logs) debug += l.find("CNAMEFlattening: request d.com") != std::string::npos;
  EXPECT_EQ(debug, 4u);  // b.com and c.com, once by Match and once by ServeHTTP
}

TEST(HostIndex, RoutesAddedAfterSortingAreStillServed) {
  Logs logs(log::Level::kInfo);
  auto router = Load({{"Host(`a.com`)"}});
  // The index now covers one route while the router holds two. The router has to notice the
  // differing count and leave the index aside, or late.com would get a 404 until the next sort.
  ASSERT_TRUE(router->AddRoute("Host(`late.com`)", 0, Named("late")).has_value());
  EXPECT_EQ(ExpectSame(*router, {.host = "late.com"}, logs, "late").body, "late");
  router->SortRoutes();
  EXPECT_EQ(ExpectSame(*router, {.host = "late.com"}, logs, "late, sorted").body, "late");
  EXPECT_EQ(ExpectSame(*router, {.host = "a.com"}, logs, "first").body, "r0");
}

TEST(HostIndex, HostsARuleIsFiledUnder) {
  static constexpr std::array<std::string_view, 9> kMatchers = {
      "Host", "HostHeader", "HostRegexp", "Path", "PathPrefix", "Method", "Headers", "HeadersRegexp", "Query"};
  // The second value allows "&&"; without it the parser would refuse the joined rules below.
  const grammar g{kMatchers, true};
  using Hosts = std::optional<std::vector<std::string>>;
  struct Case {
    std::string rule;
    Hosts want;
  };
  // A list is given only if a foreign host fails the rule before anything else can leave a trace.
  // Under "&&" the left side runs first, so Host(`a.com`) && Host(`b.com`) is filed under a.com
  // alone, while Path(`/x`) && Host(`a.com`) gets no list. Method, Headers and a Query without
  // variables may stand before the host. Under "||" both sides need a list, and the two are
  // joined. A non-ASCII host gives none by itself.
  const std::vector<Case> cases = {
      {"Host(`A.com`)", Hosts{{"a.com"}}},
      {"host(`a.com`, `b.com`)", Hosts{{"a.com", "b.com"}}},
      {"HostHeader(`a.com`) && PathPrefix(`/x`)", Hosts{{"a.com"}}},
      {"Host(`a.com`) || HOST(`b.com`)", Hosts{{"a.com", "b.com"}}},
      {"(Host(`a.com`) && Path(`/x`)) || (Host(`b.com`) && Method(`GET`))", Hosts{{"a.com", "b.com"}}},
      {"Method(`GET`) && Headers(`X-A`, `1`) && Query(`q=1`) && Host(`a.com`)", Hosts{{"a.com"}}},
      {"Host(`a.com`) && Host(`b.com`)", Hosts{{"a.com"}}},
      {"HostRegexp(`a.com`)", std::nullopt},
      {"Path(`/x`)", std::nullopt},
      {"Path(`/x`) && Host(`a.com`)", std::nullopt},
      {"Host(`a.com`) || Path(`/x`)", std::nullopt},
      {"(Host(`a.com`) || Path(`/x`)) && Host(`b.com`)", std::nullopt},
      {"Host(`\xc3\xa9.fr`)", std::nullopt},
      {"Host(`\xc3\xa9.fr`) && Host(`a.com`)", Hosts{{"a.com"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.rule, g);
    // A rule that is a lone literal parses without giving a tree, so the pointer is checked before
    // it is dereferenced.
    ASSERT_TRUE(parsed.has_value() && parsed->rule) << c.rule;
    EXPECT_EQ(indexedHosts(*parsed->rule), c.want) << c.rule;
  }
}

TEST(HostIndex, WalkMergesTheListsInRouteOrder) {
  hostIndex::Builder b;
  b.AddAnyHost(0);
  // Both names have the key "a.com", so route 1 is filed under two spellings of one host and must
  // still be tried once.
  const std::vector<std::string> a = {"a.com", "a.com."};
  const std::vector<std::string> ab = {"a.com", "b.com"};
  const std::vector<std::string> bb = {"b.com"};
  b.Add(1, a);
  b.Add(2, bb);
  b.AddAnyHost(3);
  b.Add(4, ab);
  b.AddAnyHost(5);
  // The lists are now 0, 3, 5 for any host, 1, 4 for a.com and 2, 4 for b.com. The count 6 covers
  // the positions 0 to 5.
  const hostIndex idx = std::move(b).Build(6);
  struct Case {
    std::vector<std::string_view> keys;
    // The value 99 lies beyond the last position, so those walks run to the end and report false.
    std::size_t stopAt;  // try_route answers true there
    std::vector<std::size_t> want;
    bool found;
  };
  // With both keys the three lists merge to 0, 1, 2, 3, 4, 5, and route 4, present in two of them,
  // comes once. A key given twice adds its list once. An unknown key and an empty key list both
  // leave the any-host routes.
  const std::vector<Case> cases = {
      {{"a.com"}, 99, {0, 1, 3, 4, 5}, false},
      {{"b.com"}, 99, {0, 2, 3, 4, 5}, false},
      {{"a.com", "b.com"}, 99, {0, 1, 2, 3, 4, 5}, false},
      {{"a.com", "a.com"}, 99, {0, 1, 3, 4, 5}, false},
      {{"zz"}, 99, {0, 3, 5}, false},
      {{}, 99, {0, 3, 5}, false},
      {{"b.com"}, 3, {0, 2, 3}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> tried;
    bool found = idx.Walk(c.keys, [&](std::size_t pos) {
      tried.push_back(pos);
      return pos == c.stopAt;
    });
    EXPECT_EQ(tried, c.want) << c.keys.size() << " keys, first " << (c.keys.empty() ? "" : c.keys[0]);
    EXPECT_EQ(found, c.found);
  }
}

// Random rules from a small grammar, and requests drawn from the same names.
class Generator {
 public:
  // The same seed repeats the same rules and requests within one build. The standard fixes the
  // output of the engine but not that of the distribution, so another standard library may draw
  // different ones.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Each level lowers depth and depth 0 gives a leaf, so the recursion ends. The operators are
  // joined without brackets, so a text such as "A || B && C" also exercises the parser's
  // precedence; the bracket case supplies the other grouping.
  std::string Rule(int depth) {
    if (depth == 0 || Chance(40)) return Leaf();
    switch (Pick(3)) {
      case 0:
        return Rule(depth - 1) + " && " + Rule(depth - 1);
      case 1:
        return Rule(depth - 1) + " || " + Rule(depth - 1);
      default:
        return "(" + Rule(depth - 1) + ")";
    }
  }
  int64_t Priority() { return Chance(30) ? static_cast<int64_t>(1 + Pick(4)) : 0; }

  HostIndexReq Request() {
    HostIndexReq r;
    static const std::array<std::string, 3> kMethods = {"GET", "POST", "PUT"};
    static const std::array<std::string, 6> kTargets = {"/", "/x", "/x/y", "/u/12", "/y", "/?q=1"};
    r.method = kMethods[Pick(kMethods.size())];
    r.target = kTargets[Pick(kTargets.size())];
    std::string host = Host();
    if (Chance(20)) {
      // toupper is undefined for negative values, and the bytes of the non-ASCII host may be
      // negative as plain char, hence the cast.
      for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (Chance(10)) host += ".";
    // A port needs brackets around an IPv6 address: "::1" becomes "[::1]:8080", while "[::1]" is
    // already bracketed and "a.com" has no colon, so both get just the port. The dot is added
    // before this step, giving "a.com.:8080".
    if (Chance(20)) host = (host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host) + ":8080";
    r.host = host;
    if (Chance(40)) r.headers.emplace_back("X-A", "1");
    int d = static_cast<int>(Pick(10));
    r.decoration = d == 0 ? Decoration::kNone : d == 1 ? Decoration::kFlatten : Decoration::kPlain;
    return r;
  }

 private:
  // The upper bound is inclusive, so n must be at least 1; n = 0 would wrap to the largest size.
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  std::string Host() {
    static const std::array<std::string, 11> kHosts = {"a.com", "b.com", "c.org",     "x.a.com", "a.com.",     "A.com",
                                                       "::1",   "[::1]", "127.0.0.1", "d.net",   "\xc3\xa9.fr"};
    return kHosts[Pick(kHosts.size())];
  }

  std::string Leaf() {
    static const std::array<std::string, 5> kHostSpellings = {"Host", "host", "HOST", "HostHeader", "hostheader"};
    // Four of the twelve draws give a Host rule in varied spellings, and four fifths of the last
    // draw add a canonical one: 4.8 of 12, or 40 percent, of the leaves name hosts and can
    // exercise the index.
    switch (Pick(12)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string out = kHostSpellings[Pick(kHostSpellings.size())] + "(`" + Host() + "`";
        if (Chance(25)) out += ", `" + Host() + "`";
        return out + ")";
      }
      case 4:
        return "HostRegexp(`{sub:[a-z]+}.a.com`)";
      case 5:
        return Chance(50) ? "Path(`/x`)" : "Path(`/u/{id:[0-9]+}`)";
      case 6:
        return Chance(50) ? "PathPrefix(`/`)" : "PathPrefix(`/x`)";
      case 7:
        return "Method(`GET`)";
      case 8:
        return "Method(`POST`, `PUT`)";
      case 9:
        return "Headers(`X-A`, `1`)";
      case 10:
        return "Query(`q=1`)";
      // Now and then a rule that does not parse.
      default:
        return Chance(20) ? "!Host(`a.com`)" : "Host(`" + Host() + "`)";
    }
  }

  std::mt19937 rng_;
};

TEST(HostIndex, RandomRulesMatchAsTheLinearWalkDoes) {
  struct Run {
    uint32_t seed;
    int rules;
    int requests;
  };
  // Small routers make 404s and 405s common; large ones exercise long merged lists.
  std::vector<Run> runs = {{100, 30, 400}, {101, 300, 600}, {102, 300, 600}};
  // These 40 routers hold 1 to 6 rules: seed 5 gives 1 + 5 = 6, seed 6 gives 1 + 0 = 1.
  for (uint32_t seed = 1; seed <= 40; ++seed) runs.push_back({seed, 1 + static_cast<int>(seed % 6), 50});
  std::map<int, int> codes;
  for (const auto& run : runs) {
    Generator gen(run.seed);
    std::vector<Rule> rules;
    for (int i = 0; i < run.rules; ++i) rules.push_back({gen.Rule(3), gen.Priority()});
    auto router = Load(rules);
    Logs logs(log::Level::kInfo);
    const std::string context = "seed " + std::to_string(run.seed);
    for (int i = 0; i < run.requests; ++i) {
      Outcome got = ExpectSame(*router, gen.Request(), logs, context);
      ++codes[got.code];
      // The first failure prints the rules in the order that gives the handlers their names, r0
      // first, and ends the test, so later runs do not bury the case to look at.
      if (::testing::Test::HasFailure()) {
        for (const auto& r : rules) ADD_FAILURE() << "rule: " << r.rule << " priority " << r.priority;
        return;
      }
    }
  }
  // The generator reaches every outcome.
  EXPECT_GT(codes[200], 0);
  // Reading a code that never occurred inserts a zero, so a missing outcome fails the check.
  // Without these lines a generator that produced just 404s would pass.
  EXPECT_GT(codes[404], 0);
  EXPECT_GT(codes[405], 0);
}

}  // namespace
}  // namespace engine::rules

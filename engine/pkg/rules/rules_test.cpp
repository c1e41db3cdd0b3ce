/*
 * Checks the rule language through its public calls: rule text goes into AddRoute, ParseDomains or
 * ParseHostSNI, and the tests compare the stored priority, the extracted names, the exact error
 * text or the response of a served request. Most tests are tables whose loops print the rule on
 * failure. Serving goes through Serve, which builds a request, usually decorates it so that Host
 * matchers can read the canonical host, and runs the router's coroutine to its end. Handlers made
 * by Answer write a fixed text, so the response body tells which route took the request.
 */
#include "engine/pkg/rules/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::rules {
namespace {

namespace http = platform::http;
using middlewares::testutil::LogCapture;
using middlewares::testutil::NewServerRequest;
using middlewares::testutil::Recorder;
using middlewares::testutil::RunSync;

// The coroutine reads `text` from the lambda's closure, not from its own frame, so the handler has
// to stay alive until the write has finished. Serve ensures this by running the router to
// completion while the test still holds it.
http::HandlerPtr Answer(std::string text) {
  return http::HandlerFunc(
      [text](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write(text); });
}

// The defaults describe a decorated GET of / on example.com, so a case names only what it changes.
// Designated initializers must follow the declaration order: `.target` before `.host`, as in
// {.target = "/y", .host = "a"}. Moving a field breaks the tables that use it.
struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::string host = "example.com";
  // A list of pairs rather than a map, so that one name can occur twice, as X-A does with the
  // values 0 and 1.
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool decorated = true;  // passed through the request decorator, as on an entry point
};

// Builds a new request, context and recorder per call, so consecutive calls on one router share
// nothing but that router and its routes.
Recorder Serve(Router& router, const Req& spec) {
  http::Request r = NewServerRequest(spec.method, spec.target, spec.host);
  // Add keeps the earlier values of a name; setting instead would leave only the last X-A value of
  // the repeated-header case.
  for (const auto& [k, v] : spec.headers) r.header.Add(k, v);
  if (spec.decorated) {
    middlewares::requestdecorator::RequestDecorator decorator;
    // The decorated context has to be in place before ServeHTTP runs, because Host matchers take
    // the canonical host from it and reject a request that lacks one.
    r.SetContext(RunSync(decorator.Decorate(r.Ctx(), r.host)));
  }
  Recorder w;
  // Both `w` and `r` are locals that the coroutine uses by reference, so it must be finished
  // before this function returns.
  RunSync(router.ServeHTTP(w, r));
  return w;
}

// A priority of 0 means the rule's length in bytes: Host(`example.com`) is 4 for the name, 2 for
// the parentheses, 2 for the back quotes and 11 for the host, which makes 19. Any other value, -5
// included, is stored as given.
TEST(Rules, ValidRulesAndTheirPriorities) {
  struct Case {
    std::string rule;
    int64_t priority;
    int64_t want;
  };
  // The length is that of the text as written, not of the parsed rule. Host(`a`) with its trailing
  // comment counts 9 + 1 + 12 = 22, and the rule broken over two lines counts its line break and
  // both indenting spaces to reach 25.
  const std::vector<Case> cases = {
      {"Host(`example.com`)", 0, 19},
      {"host(`example.com`)", 0, 19},
      {"HOST(`example.com`)", 0, 19},
      {"Host(\"example.com\")", 0, 19},
      {"PathPrefix(`/a`) && Method(`GET`, `POST`)", 0, 41},
      {"pathprefix(`/a`) || PATHPREFIX(`/b`) || Pathprefix(`/c`)", 0, 56},
      {"Host(`a`) &&\n  Path(`/b`)", 0, 25},
      {"Host(`a`,)", 0, 10},
      {"(Host(`a`) || Host(`b`)) && Path(`/c`)", 0, 38},
      {"Headers(`X-A`, `1`) && HeadersRegexp(`X-B`, `^v[0-9]$`)", 0, 55},
      {"Query(`a=1`, `b`, `2`) && HostHeader(`a`) && HostRegexp(`{s}.a`)", 0, 64},
      {"Host(`a`) // a comment", 0, 22},
      {"Host(`a`)", 1, 1},
      {"Host(`a`)", -5, -5},
      {"Host(`example.com`) && Path(`/`)", 0, 32},
  };
  for (const auto& c : cases) {
    auto router = NewRouter().value();
    auto st = router->AddRoute(c.rule, c.priority, Answer("x"));
    ASSERT_TRUE(st.has_value()) << c.rule << ": " << st.error().What();
    // Fatal, because the next check reads the first route and must not index an empty list.
    ASSERT_EQ(router->Routes().size(), 1u) << c.rule;
    EXPECT_EQ(router->Routes()[0]->GetPriority(), c.want) << c.rule;
    // Tests the table against itself, so that a miscounted length can be told from a wrong
    // priority in the router.
    if (c.priority == 0) {
      EXPECT_EQ(c.want, static_cast<int64_t>(c.rule.size())) << "the table's length for " << c.rule;
    }
  }
}

// Covers both stages at which a rule can fail. A parse error carries the prefix with the whole
// rule and, for syntax, a line:column position counted from 1. An apply error comes without a
// prefix, and its route stays behind.
TEST(Rules, InvalidRulesAndTheirErrors) {
  struct Case {
    std::string rule;
    std::string err;
    bool route_added;  // parse errors add no route; apply errors leave a route that never matches
  };
  // Positions can point just past the text: Host(`a`) && is 12 bytes long, so the missing operand
  // is reported at 1:13. Function names are accepted in a few spellings only, which is why hoST
  // fails here while host and HOST are valid above.
  const std::vector<Case> cases = {
      {"Hoost(`a`)", "error while parsing rule Hoost(`a`): unsupported function: Hoost", false},
      {"hoST(`a`)", "error while parsing rule hoST(`a`): unsupported function: hoST", false},
      {"HostSNI(`a`)", "error while parsing rule HostSNI(`a`): unsupported function: HostSNI", false},
      {"!Host(`a`)", "error while parsing rule !Host(`a`): ! is not supported", false},
      {"Host(`a`) + Path(`/`)", "error while parsing rule Host(`a`) + Path(`/`): + is not supported", false},
      {"Host(`a`) == Path(`/`)", "error while parsing rule Host(`a`) == Path(`/`): == is not supported", false},
      {"Host(a)", "error while parsing rule Host(a): a is not defined", false},
      {"Host(a.b)", "error while parsing rule Host(a.b): a.b is not defined", false},
      {"Host(a[0])", "error while parsing rule Host(a[0]): properties are not supported", false},
      {"Host(a[0].b)", "error while parsing rule Host(a[0].b): properties are not supported", false},
      {"Host('a')", "error while parsing rule Host('a'): unsupported function argument type: 'CHAR'", false},
      {"Host(2i)", "error while parsing rule Host(2i): unsupported function argument type: 'IMAG'", false},
      {"Host(1)", "error while parsing rule Host(1): matcher Host takes texts only, got a number", false},
      {"Host(Path(`/`))", "error while parsing rule Host(Path(`/`)): matcher Host takes texts only, got a rule", false},
      // Every argument is evaluated before their types are checked; the first wrong one names it.
      {"Host(1, a)", "error while parsing rule Host(1, a): a is not defined", false},
      {"Host(`a`, 1, Path(`/`))",
       "error while parsing rule Host(`a`, 1, Path(`/`)): matcher Host takes texts only, got a number", false},
      {"Host(`a`) && `b`", "error while parsing rule Host(`a`) && `b`: operator && joins rules only, got a text",
       false},
      {"a", "error while parsing rule a: unsupported expression type: identifier", false},
      {"`a`", "error while parsing rule `a`", false},
      {"42", "error while parsing rule 42", false},
      {"", "error while parsing rule : 1:1: expected operand, found 'EOF'", false},
      {"Host(`a`) &&", "error while parsing rule Host(`a`) &&: 1:13: expected operand, found 'EOF'", false},
      {"Host(`a`)\n&& Path(`/`)", "error while parsing rule Host(`a`)\n&& Path(`/`): 2:1: expected 'EOF', found '&&'",
       false},
      {"(Host(`a`)", "error while parsing rule (Host(`a`): 1:11: expected ')', found newline", false},
      {"Host(`a` `b`)", "error while parsing rule Host(`a` `b`): 1:10: missing ',' in argument list", false},
      {"Host(`a`\n)", "error while parsing rule Host(`a`\n): 1:9: missing ',' before newline in argument list", false},
      {"Host(`a)", "error while parsing rule Host(`a): 1:6: raw string literal not terminated", false},
      {"Host(\"a)", "error while parsing rule Host(\"a): 1:6: string literal not terminated", false},
      {"Host(\"\\q\")", "error while parsing rule Host(\"\\q\"): 1:8: unknown escape sequence", false},
      {"Host(`a`) # x", "error while parsing rule Host(`a`) # x: 1:11: illegal character U+0023 '#'", false},
      {"Host()", "no args for matcher Host", true},
      {"Host(``)", "empty args for matcher Host, []", true},
      {"Host(`a`, ``)", "empty args for matcher Host, [a ]", true},
      {"Path(`/a`) && Method()", "no args for matcher Method", true},
      {"Query(`a`)", "mux: number of parameters must be multiple of 2, got [a]", true},
      {"Query(`a=b=c`)", "mux: number of parameters must be multiple of 2, got [a b c]", true},
      {"Headers(`X-A`, ``)", "empty args for matcher Headers, [X-A ]", true},
      {"Headers(`X-A`)", "mux: number of parameters must be multiple of 2, got [X-A]", true},
      {"Path(`a`)", "mux: path must start with a slash, got \"a\"", true},
      {"PathPrefix(`/x`, `y`)", "mux: path must start with a slash, got \"y\"", true},
      {"Path(`/{a`)", "mux: unbalanced braces in \"/{a\"", true},
      {"HostRegexp(`{:x}.com`)", "mux: missing name or pattern in \"{:x}\"", true},
      {"HeadersRegexp(`X-A`, `(`)", "error parsing regexp: missing ): (", true},
      {"Host(`a`) || Path(`/`) && Host()", "no args for matcher Host", true},
  };
  for (const auto& c : cases) {
    // A router per case makes the route count below depend on this rule alone.
    auto router = NewRouter().value();
    auto st = router->AddRoute(c.rule, 0, Answer("x"));
    ASSERT_FALSE(st.has_value()) << c.rule;
    EXPECT_EQ(st.error().What(), c.err) << c.rule;
    EXPECT_EQ(router->Routes().size(), c.route_added ? 1u : 0u) << c.rule;
    // The request asks for / on host a, which the sound part of some rules would take. In
    // Host(`a`) || Path(`/`) && Host() the first alternative alone matches it, yet one matcher
    // that cannot be applied disables the whole route, so the answer is 404.
    if (c.route_added) {
      EXPECT_TRUE(router->Routes()[0]->IsBuildOnly()) << c.rule;
      // Such a router takes no requests at all.
      EXPECT_EQ(Serve(*router, {.target = "/", .host = "a"}).code, 404) << c.rule;
    }
  }
}

// Callers can reach the bare reason through Cause() without cutting the prefix off the message.
// The null check is fatal because the following line dereferences the cause.
TEST(Rules, ParseErrorKeepsTheCause) {
  auto router = NewRouter().value();
  auto st = router->AddRoute("!Host(`a`)", 0, Answer("x"));
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->What(), "! is not supported");
}

struct MatchCase {
  std::string rule;
  Req req;
  int code;  // 200 when the route takes the request
};

// SortRoutes is not called here, so no host index is built and these cases exercise the matchers
// themselves. The tests that cover priorities are the ones that sort.
void RunMatchCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto router = NewRouter().value();
    auto st = router->AddRoute(c.rule, 0, Answer("hit"));
    ASSERT_TRUE(st.has_value()) << c.rule << ": " << st.error().What();
    Recorder w = Serve(*router, c.req);
    EXPECT_EQ(w.code, c.code) << c.rule << " for " << c.req.method << " " << c.req.host << c.req.target;
    // The body is compared only for a hit, since with 404 or 405 the route's handler has not
    // answered.
    if (c.code == 200) {
      EXPECT_EQ(w.body, "hit") << c.rule;
    }
  }
}

// Host names compare without regard to case or port, and one trailing dot is ignored on either
// side: a.com. equals a.com, but a.com.. does not. A template has to cover the whole host, so
// [a-z]+ takes API from API.Example.com:443 but cannot take a.b, which contains a dot.
TEST(Rules, HostMatchers) {
  RunMatchCases({
      {"Host(`EXAMPLE.com`)", {.host = "example.com"}, 200},
      {"host(`example.com`)", {.host = "Example.COM:8080"}, 200},
      {"HostHeader(`example.com`)", {.host = "example.com"}, 200},
      {"Host(`a.com`, `b.com`)", {.host = "b.com"}, 200},
      {"Host(`a.com`)", {.host = "b.com"}, 404},
      {"Host(`a.com.`)", {.host = "a.com"}, 200},
      {"Host(`a.com`)", {.host = "a.com."}, 200},
      {"Host(`a.com`)", {.host = "a.com.."}, 404},
      {"Host(`a.com`)", {.host = "www.a.com"}, 404},
      {"HostRegexp(`{sub:[a-z]+}.example.com`)", {.host = "API.Example.com:443"}, 200},
      {"HostRegexp(`{sub:[a-z]+}.example.com`)", {.host = "a.b.example.com"}, 404},
      {"HostRegexp(`a.io`, `{x}.b.io`)", {.host = "q.b.io"}, 200},
  });
}

// A wrong method gives 405 only when the rest of the rule matches: POST to /x under Method(`GET`)
// && Path(`/x`) is 405, while POST to /y is 404. PathPrefix compares plain text, not path
// segments, so /api also takes /apix.
TEST(Rules, PathMethodHeaderAndQueryMatchers) {
  // With Query, a= requires the key but accepts any value, even an empty one, and several pairs
  // must all be present, in any order. For a repeated header, one matching value is enough.
  RunMatchCases({
      {"Path(`/a`, `/b`)", {.target = "/b"}, 200},
      {"Path(`/a`)", {.target = "/a/"}, 404},
      {"Path(`/a/{id:[0-9]+}`)", {.target = "/a/12"}, 200},
      {"PathPrefix(`/api`)", {.target = "/apix"}, 200},
      {"PathPrefix(`/api`)", {.target = "/v/api"}, 404},
      // The rule router matches the path as received: no cleaning, no redirect.
      {"PathPrefix(`/a/b`)", {.target = "/a//b"}, 404},
      {"Path(`/a//b`)", {.target = "/a//b"}, 200},
      {"Method(`get`)", {.method = "GET"}, 200},
      {"Method(`GET`)", {.method = "POST"}, 405},
      {"Method(`GET`) && Path(`/x`)", {.method = "POST", .target = "/y"}, 404},
      {"Method(`GET`) && Path(`/x`)", {.method = "POST", .target = "/x"}, 405},
      {"Headers(`x-a`, `1`)", {.headers = {{"X-A", "0"}, {"X-A", "1"}}}, 200},
      {"HeadersRegexp(`Content-Type`, `json`)", {.headers = {{"Content-Type", "application/json"}}}, 200},
      {"HeadersRegexp(`Content-Type`, `^json`)", {.headers = {{"Content-Type", "application/json"}}}, 404},
      {"Query(`a=`)", {.target = "/?a=1"}, 200},
      {"Query(`a=`)", {.target = "/?a="}, 200},
      {"Query(`a=`)", {.target = "/?b=1"}, 404},
      {"Query(`a`, `1`)", {.target = "/?a=1"}, 200},
      {"Query(`a=1`)", {.target = "/?a=2"}, 404},
      {"Query(`a=1`, `b=2`)", {.target = "/?b=2&a=1"}, 200},
      {"Query(`a=1`, `b=2`)", {.target = "/?a=1"}, 404},
  });
}

// The two rules differ only in parentheses, and the request for /y on host a separates them.
// Without parentheses && binds tighter, so Host(`a`) is an alternative of its own and gives 200;
// with them the path is required for both hosts and the answer is 404.
TEST(Rules, OperatorPrecedenceAndParentheses) {
  const std::string no_parens = "Host(`a`) || Host(`b`) && Path(`/x`)";
  const std::string parens = "(Host(`a`) || Host(`b`)) && Path(`/x`)";
  RunMatchCases({
      {no_parens, {.target = "/y", .host = "a"}, 200},
      {no_parens, {.target = "/y", .host = "b"}, 404},
      {no_parens, {.target = "/x", .host = "b"}, 200},
      {parens, {.target = "/y", .host = "a"}, 404},
      {parens, {.target = "/x", .host = "a"}, 200},
      {parens, {.target = "/x", .host = "b"}, 200},
      {"Host(`a`) && (Path(`/x`) || Path(`/y`)) && Method(`GET`)", {.target = "/y", .host = "a"}, 200},
      {"Host(`a`) && (Path(`/x`) || Path(`/y`)) && Method(`GET`)", {.target = "/z", .host = "a"}, 404},
      {"(Path(`/x`) && Host(`a`)) || (Path(`/y`) && Host(`b`))", {.target = "/y", .host = "b"}, 200},
      {"(Path(`/x`) && Host(`a`)) || (Path(`/y`) && Host(`b`))", {.target = "/y", .host = "a"}, 404},
  });
}

TEST(Rules, HostRejectsUndecoratedRequestsWithAWarningEach) {
  // Created before the first request so that the warnings of both undecorated requests are
  // captured.
  LogCapture logs;
  auto router = NewRouter().value();
  ASSERT_TRUE(router->AddRoute("Host(`example.com`)", 0, Answer("hit")).has_value());
  EXPECT_EQ(Serve(*router, {.host = "example.com", .decorated = false}).code, 404);
  EXPECT_EQ(Serve(*router, {.host = "example.com", .decorated = false}).code, 404);
  // Two rejected requests must leave two warnings, which shows that the warning is repeated per
  // request and not logged just once per router.
  EXPECT_EQ(logs.Matching("Could not retrieve CanonizedHost, rejecting example.com").size(), 2u);
  EXPECT_EQ(Serve(*router, {.host = "example.com"}).code, 200);
  // Tried on several Host routes, a request is still rejected with one warning.
  ASSERT_TRUE(router->AddRoute("Host(`b.com`) || Host(`c.com`)", 0, Answer("hit")).has_value());
  // This request has two routes and three host names to be tried against. Its host differs from
  // the earlier one, so the count below starts from zero and the two previous warnings do not
  // disturb it.
  EXPECT_EQ(Serve(*router, {.host = "c.com", .decorated = false}).code, 404);
  EXPECT_EQ(logs.Matching("Could not retrieve CanonizedHost, rejecting c.com").size(), 1u);
  EXPECT_EQ(Serve(*router, {.host = "c.com"}).code, 200);
}

// The request matches all routes of each case, so only the priority can decide. By length,
// PathPrefix(`/`) && Host(`a`) scores 15 + 4 + 9 = 28 against 15 for PathPrefix(`/`), whichever is
// added first.
TEST(Rules, PriorityDecidesAfterSort) {
  struct Route {
    std::string rule;
    int64_t priority;
    std::string name;
  };
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"longer rule wins", {{"PathPrefix(`/`)", 0, "short"}, {"PathPrefix(`/`) && Host(`a`)", 0, "long"}}, "long"},
      {"longer rule wins in either order",
       {{"PathPrefix(`/`) && Host(`a`)", 0, "long"}, {"PathPrefix(`/`)", 0, "short"}},
       "long"},
      {"explicit priority beats length",
       {{"PathPrefix(`/`) && Host(`a`) && Method(`GET`)", 1, "low"}, {"PathPrefix(`/`)", 2, "high"}},
       "high"},
      {"negative priority goes last", {{"PathPrefix(`/`) && Host(`a`)", -1, "neg"}, {"Host(`a`)", 0, "pos"}}, "pos"},
  };
  for (const auto& c : cases) {
    auto router = NewRouter().value();
    for (const auto& r : c.routes) ASSERT_TRUE(router->AddRoute(r.rule, r.priority, Answer(r.name)).has_value());
    // Needed for priorities to take effect, and it also builds the host index. The case with
    // explicit priorities then checks that a route open to any host (2) still goes before a route
    // filed under host a (1).
    router->SortRoutes();
    EXPECT_EQ(Serve(*router, {.target = "/", .host = "a"}).body, c.winner) << c.name;
  }
}

// Only Host contributes names; HostHeader and HostRegexp are accepted but yield an empty list,
// which is a success and not an error. Extraction is also more lenient than AddRoute: Host(``)
// gives an empty name here, whereas adding it as a route fails.
TEST(Rules, ParseDomains) {
  struct Case {
    std::string rule;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Host(`a.com`) || Host(`B.com`)", {"a.com", "b.com"}},
      {"Host(`a.com`, `A.com`) && PathPrefix(`/`)", {"a.com", "a.com"}},
      {"(Host(`x`) && Path(`/`)) || (host(`Y`) && Host(``))", {"x", "y", ""}},
      {"HostRegexp(`{a}.com`)", {}},
      {"HostHeader(`a.com`)", {}},
      {"Path(`/`)", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDomains(c.rule);
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.rule;
  }
  // These messages lack the prefix AddRoute puts before parse errors. A lone text such as `a.com`
  // is well formed as an expression but is not a rule, hence "cannot parse". The unclosed Host(`a`
  // is 8 bytes long, so its error sits at column 9.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"Host(a)", "a is not defined"},
      {"`a.com`", "cannot parse"},
      {"Host(`a`", "1:9: missing ',' before newline in argument list"},
      {"HostSNI(`a`)", "unsupported function: HostSNI"},
  };
  for (const auto& [rule, err] : errors) {
    auto got = ParseDomains(rule);
    ASSERT_FALSE(got.has_value()) << rule;
    EXPECT_EQ(got.error().What(), err) << rule;
  }
}

// TCP rules have their own set of functions: Host is unknown here just as HostSNI is unknown to
// AddRoute and ParseDomains. The names of one matcher and those of matchers joined by || end up in
// one list, in rule order.
TEST(Rules, ParseHostSNI) {
  struct Case {
    std::string rule;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"HostSNI(`*`)", {"*"}},
      {"HostSNI(`A.com`) || hostsni(`b.com`) || HOSTSNI(`c`) || Hostsni(`d`)", {"a.com", "b.com", "c", "d"}},
      {"HostSNI(`a`, `b`)", {"a", "b"}},
      {"(HostSNI(`a`))", {"a"}},
  };
  for (const auto& c : cases) {
    auto got = ParseHostSNI(c.rule);
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.rule;
  }
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"HostSNI(`a`) && HostSNI(`b`)", "&& is not supported"},
      {"Host(`a`)", "unsupported function: Host"},
      {"HostSni(`a`)", "unsupported function: HostSni"},
      {"`a`", "cannot parse"},
  };
  for (const auto& [rule, err] : errors) {
    auto got = ParseHostSNI(rule);
    ASSERT_FALSE(got.has_value()) << rule;
    EXPECT_EQ(got.error().What(), err) << rule;
  }
}

// ParseDomains serves as the probe because it hands back the decoded arguments. It also
// lower-cases them, so the octal escape \101, which is A, is expected as a.
TEST(Rules, StringLiterals) {
  // Double-quoted escapes and back-quoted texts (line breaks kept, carriage returns dropped).
  struct Case {
    // Rules with double-quoted texts are written as raw C++ literals so that their backslashes
    // reach the rule parser instead of being decoded by the C++ compiler.
    std::string rule;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(Host("a\x2ecom"))", {"a.com"}},
      {R"(Host("\u00e9.fr"))", {"\xc3\xa9.fr"}},
      {R"(Host("a\"b"))", {"a\"b"}},
      {R"(Host("\101\t"))", {"a\t"}},
      {"Host(`a\r\nb`)", {"a\nb"}},
      {"Host(`\\n`)", {"\\n"}},
      // Decoded and verbatim texts side by side, each value still its own after the others.
      {R"(Host("a-long-host-name\x2eexample.com", `b`, "\x41", "c\x2ecom", `d`))",
       {"a-long-host-name.example.com", "b", "a", "c.com", "d"}},
  };
  for (const auto& c : cases) {
    auto got = ParseDomains(c.rule);
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.rule;
  }
}

}  // namespace
}  // namespace engine::rules

namespace engine::rules {
namespace {

// Depth can grow in four ways, and each has its rule below: parentheses, a chain of ||, repeated !
// and calls inside calls. The chain counts although it has no brackets, because every further ||
// puts the expression so far one level deeper.
TEST(Rules, NestingIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // A hundred levels must still be accepted, so the bound may not be tightened below what this
  // rule needs.
  const std::string fine = repeat("(", 100) + "Host(`a`)" + repeat(")", 100);
  const std::vector<std::string> too_deep = {
      repeat("(", 5000) + "Host(`a`)" + repeat(")", 5000),
      repeat("Host(`a`) || ", 5000) + "Host(`a`)",
      repeat("!", 5000) + "Host(`a`)",
      repeat("Host(", 5000) + "`a`" + repeat(")", 5000),
  };
  // One router can serve the whole test: the rejected rules fail while parsing and add no route.
  // The handler may be null because no request is sent.
  auto router = NewRouter().value();
  EXPECT_TRUE(router->AddRoute(fine, 0, nullptr).has_value());
  for (const auto& rule : too_deep) {
    auto st = router->AddRoute(rule, 0, nullptr);
    ASSERT_FALSE(st.has_value());
    // Searches for the reason instead of comparing the full message, which contains the rule of
    // more than 5,000 bytes. For the same reason a failure prints only the last 80 bytes, where
    // the reason stands. Rules with ! must report the depth too, not the unsupported operator.
    EXPECT_NE(st.error().What().find("exceeded max nesting depth"), std::string::npos)
        << st.error().What().substr(st.error().What().size() - 80);
    auto domains = ParseDomains(rule);
    EXPECT_FALSE(domains.has_value());
  }
}

}  // namespace
}  // namespace engine::rules

namespace engine::rules {
namespace {

// Variables are captured at two levels, the host template and one of two path alternatives, and
// the handler must see them merged in one map.
TEST(Rules, VariablesOfNestedTemplatesReachTheHandler) {
  auto router = NewRouter().value();
  // Empty until the handler has run and found variables, so a route that did not match is told
  // apart from one that captured nothing.
  std::optional<lib::mux::VarsMap> seen;
  auto h = http::HandlerFunc([&seen](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    const lib::mux::VarsMap* vars = lib::mux::Vars(r);
    // Copied inside the handler because the request it comes from is a local of Serve and is gone
    // once Serve returns.
    if (vars) seen = *vars;
    co_await w.Write("hit");
  });
  ASSERT_TRUE(router->AddRoute("HostRegexp(`{sub}.a.com`) && Path(`/u/{id:[0-9]+}`, `/v/{name}`)", 0, h).has_value());
  Serve(*router, {.target = "/u/7", .host = "api.a.com"});
  ASSERT_TRUE(seen.has_value());
  // Compares the whole map, so a leftover `name` from the path alternative that did not match
  // would fail the test as well.
  EXPECT_EQ(*seen, (lib::mux::VarsMap{{"sub", "api"}, {"id", "7"}}));
  // Without this reset the next has_value check would pass on the first request's variables even
  // if the second never reached the handler.
  seen.reset();
  Serve(*router, {.target = "/v/x", .host = "w.a.com"});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (lib::mux::VarsMap{{"sub", "w"}, {"name", "x"}}));
}

}  // namespace
}  // namespace engine::rules

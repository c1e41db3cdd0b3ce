/*
 * Checks expression parsing and evaluation, claim plucking, header forwarding and path splitting
 * through the public functions alone. Documents go through exprClaims into Claims; expressions go
 * through Parse, and the predicate it returns is then run on those claims. Most tests are tables
 * whose rows are streamed into the assertion messages, so a failing row names itself. Error texts
 * are mostly compared in full, which makes their exact wording part of what is tested.
 */
#include "pkg/expr/expr.h"

#include <gtest/gtest.h>

#include "platform/http/header.h"

namespace ombrix::expr {
namespace {

// A non-fatal EXPECT is used because gtest's ASSERT macros cannot return from a function with a
// result. On bad JSON the failure is recorded and the test goes on with default Claims.
Claims exprClaims(std::string_view json) {
  auto v = platform::jose::rawjson::Parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Claims{};
}

// The object "a" holding "b" and the claim literally named "a.b" coexist on purpose, with
// different values, so a path that splits at the wrong dot finds the wrong text. "big" exceeds 64
// bits, so it survives only if numbers keep their written digits.
constexpr std::string_view kExprClaims = R"({
  "groups": ["admin", "dev"], "scope": "read write", "a": {"b": "x"}, "a.b": "top",
  "admin": true, "level": 3, "ratio": 1.0, "big": 123456789012345678901, "none": null,
  "iss": "https://idp.example", "csv": "x, y ,z", "uni": "héllo", "nested": {"deep": {"k": "v"}}})";

TEST(ExprParse, EvaluatesOnClaims) {
  const Claims claims = exprClaims(kExprClaims);
  struct Case {
    const char* expr;
    bool want;
  };
  // Rows come in near pairs that fix one rule each. In the doubled-backslash row the quoted
  // literal decodes to a\.b, which the path rules then read as one name, giving "top"; backquotes
  // skip the first decoding, so one backslash is enough. Equals accepts a boolean as text while
  // OneOf does not. The "csv" row matches "y" although the piece is " y ", so pieces are trimmed.
  // Since && binds tighter than ||, false || true && false is false, and the parentheses in the
  // next row change the grouping.
  const std::vector<Case> cases = {
      {R"(Contains("groups", "dev"))", true},
      {R"(Equals("groups", "dev"))", false},
      {R"(SplitContains("scope", " ", "write"))", true},
      {R"(Contains("scope", "rit"))", true},
      {R"(Contains("scope", ""))", true},
      {R"(Prefix("scope", "read"))", true},
      {R"(Prefix("groups", "ad"))", false},
      {R"(Equals("a.b", "x"))", true},
      {R"(Equals("a\\.b", "top"))", true},
      {"Equals(`a\\.b`, `top`)", true},
      {R"(Equals("a", "x"))", false},
      {R"(Equals("nested.deep.k", "v"))", true},
      {R"(Equals("nested.deep", "v"))", false},
      {R"(Equals("a.b.c", "x"))", false},
      {R"(Equals("admin", "true"))", true},
      {R"(Equals("admin", "false"))", false},
      {R"(OneOf("admin", "true"))", false},
      {R"(OneOf("level", "1", "3"))", true},
      {R"(OneOf("level"))", false},
      {R"(Equals("level", "3.0"))", false},
      {R"(Equals("ratio", "1"))", false},
      {R"(Equals("big", "123456789012345678901"))", true},
      {R"(Equals("none", "null"))", false},
      {R"(!Equals("missing", "x"))", true},
      {R"(Contains("missing", ""))", false},
      {R"(SplitContains("csv", ",", "y"))", true},
      {R"(SplitContains("uni", "", "é"))", true},
      {R"(Equals("iss", "https://idp.example") && Contains("groups", "admin"))", true},
      {R"(Equals("iss", "other") || Contains("groups", "admin"))", true},
      {R"(Equals("iss", "other") || Contains("groups", "admin") && Equals("level", "4"))", false},
      {R"((Equals("iss", "other") || Contains("groups", "admin")) && !Equals("level", "4"))", true},
      {R"(!Equals("level", "3") || Equals("level", "3"))", true},
      {"Equals(\"level\",\n \"3\") &&\n Equals(\"admin\", \"true\")", true},
      {R"(Equals("t", "\x41\101\u0041\U00000041\t"))", false},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.expr);
    // Must be fatal, because the next line dereferences the parsed predicate.
    ASSERT_TRUE(p) << c.expr << ": " << p.error().What();
    EXPECT_EQ((*p)(claims), c.want) << c.expr;
  }
  // Escapes decode to the bytes they name.
  auto esc = Parse(R"(Equals("t", "\x41\101\u0041\U00000041\t\"\\"))");
  ASSERT_TRUE(esc);
  // Hex 41, octal 101 and both Unicode forms are all "A", so the argument and the JSON text each
  // decode to AAAA, a tab, a quote and a backslash.
  EXPECT_TRUE((*esc)(exprClaims(R"({"t": "AAAA\t\"\\"})")));
}

TEST(ExprParse, RefusesWithTheCause) {
  struct Case {
    const char* expr;
    const char* error;  // the cause after "unable to parse expression: "
  };
  // Every row is refused by Parse itself, before there are any claims to test. Argument numbers
  // count from one, so a bad second argument is reported as "argument 2". Function names are
  // case-sensitive, and the right side of && is checked as strictly as the left.
  const std::vector<Case> cases = {
      {R"(equals("a", "b"))", "unsupported function: equals"},
      {R"(pkg.Equals("a", "b"))", "unsupported function: pkg.Equals"},
      {R"(Equals("a", 1))", "Equals: argument 2 must be a string, got int"},
      {R"(Equals("a", 1.5))", "Equals: argument 2 must be a string, got float64"},
      {R"(Equals("a"))", "Equals: wrong number of arguments: got 1"},
      {R"(SplitContains("a", "b"))", "SplitContains: wrong number of arguments: got 2"},
      {R"(Equals("a", "b") == Equals("c", "d"))", "== is not supported"},
      {R"(Equals("a", "b") + Equals("c", "d"))", "+ is not supported"},
      {R"(-Equals("a", "b"))", "- is not supported"},
      {R"(Equals("a", b))", "b is not defined"},
      {R"(Equals("a", b.c))", "b.c is not defined"},
      {R"(Equals("a", x[0]))", "properties are not supported"},
      {R"(Equals("a", 'b'))", "unsupported function argument type: 'CHAR'"},
      {R"(Equals("a", 0x1F))", "failed to parse argument: 0x1F, error: invalid syntax"},
      {R"(Equals("a", ("b")))", "*ast.ParenExpr is not supported"},
      {R"(Equals("a", "b" && "c"))", "*ast.BinaryExpr is not supported"},
      {R"("a"(1))", "expected identifier, got: *ast.BasicLit"},
      {R"("just a text")", "unsupported *ast.BasicLit"},
      {R"(Equals)", "unsupported *ast.Ident"},
      {R"(Equals("a", "b") && "c")", "unsupported *ast.BasicLit"},
      {R"(Equals("a", Prefix("b", "c")))", "Equals: argument 2 must be a string, got predicate"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.expr);
    ASSERT_FALSE(p) << c.expr;
    EXPECT_EQ(p.error().What(), std::string("unable to parse expression: ") + c.error) << c.expr;
  }
  // Syntax errors name the position.
  for (const char* bad : {R"(Equals("a", "b")))", R"(Equals("a", "b)", R"(Equals("a" "b"))",
                          "Equals(\"a\",\"b\")\n&& Equals(\"c\",\"d\")", R"(Equals("a", "\q"))",
                          R"(&& Equals("a","b"))", "", R"(Equals("a", "b") #)"}) {
    // The row with a line break before && must fail, whereas the earlier table accepts a break
    // after it: a complete call at the end of a line ends the expression.
    auto p = Parse(bad);
    ASSERT_FALSE(p) << bad;
    const std::string prefix = "unable to parse expression: ";
    const std::string& text = p.error().What();
    // Only the shape is checked, a digit right after the prefix and a colon later on. starts_with
    // comes first so that the index stays in range, and the cast keeps isdigit defined for
    // negative chars.
    EXPECT_TRUE(text.starts_with(prefix) && std::isdigit(static_cast<unsigned char>(text[prefix.size()])) &&
                text.find(':', prefix.size()) != std::string::npos)
        << bad << " -> " << text;
  }
}

TEST(ExprPluckClaims, HeadersFromClaims) {
  const Claims claims = exprClaims(kExprClaims);
  auto got = PluckClaims({{"X-Groups", "groups"},
                          {"X-Level", "level"},
                          {"X-Admin", "admin"},
                          {"X-Obj", "a"},
                          {"X-Missing", "nope"},
                          {"X-Deep", "nested.deep.k"},
                          {"X-Big", "big"}},
                         claims);
  ASSERT_TRUE(got) << got.error().What();
  // X-Missing and X-Obj are both expected to be absent without an error, although "a" exists as an
  // object. The list claim gives one value per element, in order.
  std::map<std::string, std::vector<std::string>> want = {{"X-Groups", {"admin", "dev"}},
                                                          {"X-Level", {"3"}},
                                                          {"X-Admin", {"true"}},
                                                          {"X-Deep", {"v"}},
                                                          {"X-Big", {"123456789012345678901"}}};
  EXPECT_EQ(*got, want);

  struct Bad {
    const char* claims;
    const char* error;
  };
  // "ok" is in none of these documents, so the outcome rests on "c" alone. In the second row the
  // element 1 is acceptable, yet the object after it fails the whole call.
  for (const Bad& b : std::vector<Bad>{{R"({"c": null})", "unsupported type <nil>"},
                                       {R"({"c": [1, {"x": 1}]})", "unsupported type object"},
                                       {R"({"c": [[1]]})", "unsupported type array"}}) {
    auto r = PluckClaims({{"H", "c"}, {"Ok", "ok"}}, exprClaims(b.claims));
    ASSERT_FALSE(r) << b.claims;
    EXPECT_EQ(r.error().What(), b.error);
  }
  // An empty list must leave the header name out of the map altogether, not map it to an empty
  // list of values.
  auto empty = PluckClaims({{"H", "c"}}, exprClaims(R"({"c": []})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ExprForwardClaims, TheTokenReplacesWhatTheClientSent) {
  platform::http::Header h;
  h.Add("X-Groups", "forged");
  h.Add("x-missing", "forged");
  h.Add("X-Other", "kept");
  // Both names differ in letter case from what the client sent, so the old values go away only if
  // names are matched without regard to case.
  const std::map<std::string, std::string> forward = {{"x-groups", "groups"}, {"X-Missing", "nope"}};
  ASSERT_TRUE(ForwardClaims(h, forward, exprClaims(kExprClaims)));
  EXPECT_EQ(h.Values("X-Groups"), (std::vector<std::string_view>{"admin", "dev"}));
  EXPECT_TRUE(h.Values("X-Missing").empty()) << "a claim the token lacks leaves no client value behind";
  EXPECT_EQ(h.Get("X-Other"), "kept");

  // A claim that cannot be a header text changes nothing.
  auto failed = ForwardClaims(h, {{"X-Other", "c"}}, exprClaims(R"({"c": null})"));
  // X-Other is now a forwarded name itself, so it would lose its value if the client's headers
  // were dropped before the claims had been plucked.
  ASSERT_FALSE(failed);
  EXPECT_EQ(h.Get("X-Other"), "kept");
}

TEST(ExprSplitPath, Escapes) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"", {""}},
                                         {"a.b", {"a", "b"}},
                                         {"a.", {"a", ""}},
                                         {R"(a\.b)", {"a.b"}},
                                         {R"(a\\.b)", {R"(a\)", "b"}},
                                         {R"(a\xb)", {R"(a\xb)"}},
                                         {R"(a\)", {R"(a\)"}}}) {
    EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace ombrix::expr

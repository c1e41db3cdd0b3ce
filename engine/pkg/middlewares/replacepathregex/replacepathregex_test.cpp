/*
 * Checks the replacement syntax directly through Compile and ReplaceAllString, then the middleware
 * as a whole: a failing construction, and requests whose effect is read from the recording next
 * handler or, for a bad escape, from the response and the log.
 */
#include "engine/pkg/middlewares/replacepathregex/replacepathregex.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/replacepathregex/regex.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::replacepathregex {
namespace {

using namespace testutil;

TEST(ReplaceAllString, Expansion) {
  struct Case {
    std::string re, text, repl, want;
  };
  // "$2" names a group that does not exist and vanishes, while "${" and a lone "$" are not
  // references and stay. "a*" also covers empty matches, including the one at the end of the text.
  const Case cases[] = {
      {"^/foo/(.*)", "/foo/x", "/bar/$1", "/bar/x"},
      {"^/foo/(.*)", "/foo/x", "/bar/${1}y", "/bar/xy"},
      {"^/foo/(.*)", "/foo/x", "/bar/$1y", "/bar/"},  // $1y names group "1y"
      {"^/(?P<first>[a-z]+)", "/abc/d", "/${first}!", "/abc!/d"},
      {"a", "banana", "$$", "b$n$n$"},
      {"a*", "baaac", "-", "-b-c-"},
      {"(x)", "axb", "$2", "ab"},
      {"(x)", "axb", "${", "a${b"},
      {"(x)", "axb", "$", "a$b"},
  };
  for (const auto& c : cases) {
    auto re = Compile(c.re);
    ASSERT_TRUE(re) << c.re;
    EXPECT_EQ(ReplaceAllString(**re, c.text, c.repl), c.want) << c.re << " " << c.text << " " << c.repl;
  }
}

TEST(ReplacePathRegex, Construction) {
  // A null next handler is enough here, since compilation fails before a handler is built.
  auto bad = New({}, nullptr, {.Regex = " (bad ", .Replacement = "x"}, "r");
  ASSERT_FALSE(bad);
  // The outer text keeps the spaces around " (bad ", while the inner one shows the trimmed
  // pattern.
  EXPECT_EQ(bad.error().What(),
            "error compiling regular expression  (bad : error parsing regexp: missing closing ): `(bad`");
  ASSERT_NE(bad.error().Cause(), nullptr);
}

TEST(ReplacePathRegex, Requests) {
  struct Case {
    std::string regex, replacement, target;
    int code;
    std::string path, request_uri;
    std::vector<std::string_view> replaced;
  };
  // An empty replacement and an expression that does not match both leave the request alone,
  // without an X-Replaced-Path header. The fourth row shows the replacement being trimmed and %2F
  // surviving in the request URI.
  const std::vector<Case> cases = {
      {"^/foo/(.*)", "/bar/$1", "/foo/x?q", 200, "/bar/x", "/bar/x?q", {"/foo/x"}},
      {"^/foo/(.*)", "", "/foo/x", 200, "/foo/x", "/foo/x", {}},
      {"^/nomatch", "/bar", "/foo/x", 200, "/foo/x", "/foo/x", {}},
      {"^/foo/(.*)", " /bar/$1 ", "/foo/a%2Fb", 200, "/bar/a/b", "/bar/a%2Fb", {"/foo/a%2Fb"}},
      {"^/foo", "/%zz", "/foo", 500, "", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case lets the error count below be exactly one.
    LogCapture logs;
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.Regex = c.regex, .Replacement = c.replacement}, "r");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = NewServerRequest("GET", c.target);
    RunSync((*h)->ServeHTTP(w, r));
    if (c.code == 500) {
      EXPECT_EQ(w.code, 500);
      EXPECT_EQ(w.body, "invalid URL escape \"%zz\"\n");
      EXPECT_EQ(next->calls, 0);
      EXPECT_EQ(logs.Matching("level=error").size(), 1u);
      continue;
    }
    // Stops here if next was not called, because its recorded request would then mean nothing.
    ASSERT_EQ(next->calls, 1) << c.target;
    EXPECT_EQ(next->last.url.path, c.path) << c.target;
    EXPECT_EQ(next->last.request_uri, c.request_uri) << c.target;
    EXPECT_EQ(next->last.header.Values("X-Replaced-Path"), c.replaced) << c.target;
  }
}

}  // namespace
}  // namespace engine::middlewares::replacepathregex

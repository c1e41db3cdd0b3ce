/*
 * Checks which expressions New accepts and what the handler passes on for a given path. Both tests
 * build the handler through New; the table test then sends each request through a fresh handler
 * and RecordingHandler. The expected raw_path is empty except in the row whose target holds an
 * escaped slash.
 */
#include "engine/pkg/middlewares/stripprefixregex/stripprefixregex.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::stripprefixregex {
namespace {

using namespace testutil;

TEST(StripPrefixRegex, Construction) {
  // next may be null here because New only stores it and no request is served.
  EXPECT_TRUE(New({}, nullptr, {}, "s"));  // an empty list is accepted
  // The valid first expression does not hide the second one's failure.
  auto bad = New({}, nullptr, {.Regex = {"^/ok", "/(unclosed"}}, "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "error parsing regexp: missing closing ): `/(unclosed`");
}

TEST(StripPrefixRegex, Paths) {
  struct Case {
    std::vector<std::string> regex;
    std::string target, path, raw_path, request_uri;
    std::vector<std::string_view> forwarded;
  };
  // The third row needs both the step on to the second expression and the trimming of its spaces.
  const std::vector<Case> cases = {
      {{"^/api/[a-z]+"}, "/api/abc/x", "/x", "", "/x", {"/api/abc"}},
      {{"/api/[a-z]+"}, "/x/api/abc", "/x/api/abc", "", "/x/api/abc", {}},
      {{"^/nomatch", " ^/a "}, "/a/b?q", "/b", "", "/b?q", {"/a"}},
      {{"^/a"}, "/a", "", "", "/", {"/a"}},
      {{"x*"}, "/a", "/a", "", "/a", {}},  // empty match counts for nothing
      {{"^/api"}, "/api/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb", {"/api"}},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.Regex = c.regex}, "s");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = NewServerRequest("GET", c.target);
    RunSync((*h)->ServeHTTP(w, r));
    ASSERT_EQ(next->calls, 1);
    EXPECT_EQ(next->last.url.path, c.path) << c.target;
    EXPECT_EQ(next->last.url.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(next->last.request_uri, c.request_uri) << c.target;
    EXPECT_EQ(next->last.header.Values("X-Forwarded-Prefix"), c.forwarded) << c.target;
  }
}

}  // namespace
}  // namespace engine::middlewares::stripprefixregex

/*
 * Drives the strip-prefix handler with one request at a time and reads what RecordingHandler
 * received. The table test covers path, request_uri and forwarded header for matching and
 * non-matching prefixes; the second test covers an escaped path and a header that is already
 * present. Neither test looks at the response.
 */
#include "engine/pkg/middlewares/stripprefix/stripprefix.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::stripprefix {
namespace {

using namespace testutil;

TEST(StripPrefix, Paths) {
  struct Case {
    std::vector<std::string> prefixes;
    bool force_slash;
    std::string target, path, request_uri;
    std::vector<std::string_view> forwarded;
  };
  // The "/api" row without force_slash ends with an empty path, yet its request_uri is "/",
  // because an empty path is written that way there.
  const std::vector<Case> cases = {
      {{"/api", "/api/b"}, true, "/api/b/x", "/b/x", "/b/x", {"/api"}},
      {{"/api"}, true, "/api", "/", "/", {"/api"}},
      {{"/api"}, false, "/api", "", "/", {"/api"}},
      {{"/api"}, true, "/apix", "/x", "/x", {"/api"}},
      {{"/api"}, false, "/apix", "/x", "/x", {"/api"}},
      {{"/other"}, true, "/api/x?q=1", "/api/x", "/api/x?q=1", {}},
      {{"/api "}, true, "/api /x", "/x", "/x", {"/api"}},
      {{""}, true, "/x", "/x", "/x", {""}},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.Prefixes = c.prefixes, .ForceSlash = c.force_slash}, "s@file");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = NewServerRequest("GET", c.target);
    if (c.target.find(' ') != std::string::npos) r.url.path = c.target;  // not on the wire
    RunSync((*h)->ServeHTTP(w, r));
    // `last` holds a request only after a call, so the checks below depend on this one.
    ASSERT_EQ(next->calls, 1);
    EXPECT_EQ(next->last.url.path, c.path) << c.target;
    EXPECT_EQ(next->last.request_uri, c.request_uri) << c.target;
    EXPECT_EQ(next->last.header.Values("X-Forwarded-Prefix"), c.forwarded) << c.target;
  }
}

TEST(StripPrefix, RawPathAndExistingHeader) {
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.Prefixes = {"/api"}}, "s@file");
  Recorder w;
  // "%2F" decodes to a slash, so path is "/api/a/b" while raw_path keeps "/api/a%2Fb"; both lose
  // "/api".
  auto r = NewServerRequest("GET", "/api/a%2Fb");
  r.header.Add("X-Forwarded-Prefix", "/outer");
  RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(next->last.url.path, "/a/b");
  EXPECT_EQ(next->last.url.raw_path, "/a%2Fb");
  EXPECT_EQ(next->last.request_uri, "/a%2Fb");
  // The handler adds its value rather than replacing the header, so the outer one stays first.
  EXPECT_EQ(next->last.header.Values("X-Forwarded-Prefix"), (std::vector<std::string_view>{"/outer", "/api"}));
}

}  // namespace
}  // namespace engine::middlewares::stripprefix

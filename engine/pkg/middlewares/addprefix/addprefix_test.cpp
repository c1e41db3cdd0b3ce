/*
 * Checks that an empty prefix is refused at construction and that, for a table of targets, the
 * next handler sees the expected path, raw path and request URI.
 */
#include "engine/pkg/middlewares/addprefix/addprefix.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::addprefix {
namespace {

using namespace testutil;

TEST(AddPrefix, EmptyPrefixFails) {
  auto h = New({}, std::make_shared<RecordingHandler>(), {.Prefix = ""}, "a@file");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "prefix cannot be empty");
}

TEST(AddPrefix, Paths) {
  struct Case {
    std::string prefix, target, path, raw_path, request_uri;
  };
  // In the last case "%2F" is decoded to a slash in the path but kept in the raw path and the
  // request URI, where the query survives too.
  const Case cases[] = {
      {"api", "/foo", "/api/foo", "", "/api/foo"},
      {"/api", "/foo", "/api/foo", "", "/api/foo"},
      {"/api", "", "/api", "", "/api"},
      {"/p", "/a%2Fb?q=1", "/p/a/b", "/p/a%2Fb", "/p/a%2Fb?q=1"},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.Prefix = c.prefix}, "a@file");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = NewServerRequest("GET", c.target.empty() ? "/" : c.target);
    // The empty path is made by hand: the request is built for "/" and its path then cleared,
    // which leaves "/api" alone as the result.
    if (c.target.empty()) r.url.path.clear();
    RunSync((*h)->ServeHTTP(w, r));
    ASSERT_EQ(next->calls, 1);
    EXPECT_EQ(next->last.url.path, c.path) << c.prefix << c.target;
    EXPECT_EQ(next->last.url.raw_path, c.raw_path) << c.prefix << c.target;
    EXPECT_EQ(next->last.request_uri, c.request_uri) << c.prefix << c.target;
  }
}

}  // namespace
}  // namespace engine::middlewares::addprefix

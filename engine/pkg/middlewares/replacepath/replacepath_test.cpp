/*
 * Sends requests through the handler built by New into a recording next handler, then checks what
 * arrived there: the new path, the rebuilt request URI and the history kept in X-Replaced-Path.
 * The last test covers the way out where the configured path cannot be unescaped and next must not
 * be reached.
 */
#include "engine/pkg/middlewares/replacepath/replacepath.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::replacepath {
namespace {

using namespace testutil;

TEST(ReplacePath, ReplacesAndKeepsOld) {
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.Path = "/new"}, "r@file");
  ASSERT_TRUE(h);
  Recorder w;
  auto r = NewServerRequest("GET", "/old?q=1");
  r.header.Add("X-Replaced-Path", "/earlier");
  RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(next->last.url.path, "/new");
  EXPECT_EQ(next->last.request_uri, "/new?q=1");
  // The old path is added after the value already present, not set over it, and it is recorded
  // without its query.
  EXPECT_EQ(next->last.header.Values("X-Replaced-Path"), (std::vector<std::string_view>{"/earlier", "/old"}));
}

TEST(ReplacePath, RawPathIsRecorded) {
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.Path = "/a%2Fb"}, "r@file");
  Recorder w;
  auto r = NewServerRequest("GET", "/x%2Fy");
  RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(next->last.header.Get("X-Replaced-Path"), "/x%2Fy");
  // The configured path is unescaped for url.path, while request_uri keeps %2F.
  EXPECT_EQ(next->last.url.path, "/a/b");
  EXPECT_EQ(next->last.request_uri, "/a%2Fb");
}

TEST(ReplacePath, InvalidEscapeAnswers500) {
  LogCapture logs;
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.Path = "/a%zz"}, "r@file");
  // Two rounds show that the error is answered and logged per request, not just once.
  for (int i = 0; i < 2; ++i) {
    Recorder w;
    auto r = NewServerRequest("GET", "/old");
    RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.code, 500);
    EXPECT_EQ(w.body, "invalid URL escape \"%zz\"\n");
  }
  EXPECT_EQ(next->calls, 0);
  auto errors = logs.Matching("level=error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("middlewareType=ReplacePath"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace engine::middlewares::replacepath

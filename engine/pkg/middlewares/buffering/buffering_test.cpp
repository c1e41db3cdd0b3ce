/*
 * Drives the buffering middleware in process, with a Recorder in the client's place and simple
 * handlers behind the middleware. The tests pin three results: a body over the maximum never
 * reaches the next handler, a failing answer is retried without the client seeing the failed
 * attempts, and a bad setting makes New return an error instead of a handler.
 */
#include "engine/pkg/middlewares/buffering/buffering.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::buffering {
namespace {

namespace http = platform::http;
using testutil::Recorder;

TEST(BufferingTest, RequestOverTheMaximumIsRefusedAndLogged) {
  testutil::LogCapture logs;
  auto next = std::make_shared<testutil::RecordingHandler>();
  auto h = New({}, next, {.MaxRequestBodyBytes = 10}, "buf@file");
  ASSERT_TRUE(h);
  EXPECT_EQ(logs.Matching("Setting up buffering: request limits: 0 (mem), 10 (max), response limits: "
                          "0 (mem), 0 (max) with retry: ''")
                .size(),
            1u);
  Recorder w;
  auto r = testutil::NewServerRequest("POST", "/");
  r.body = http::NewStringBody(std::string(11, 'x'));
  // The body holds 11 bytes against a maximum of 10, and -1 declares no length, so the excess
  // shows only when the body is read.
  r.content_length = -1;
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 413);
  EXPECT_EQ(w.body, "Request Entity Too Large");
  EXPECT_EQ(next->calls, 0);
  EXPECT_FALSE(logs.Matching("middlewareName=buf@file").empty());
}

TEST(BufferingTest, RetriesWhileTheExpressionHolds) {
  int calls = 0;
  auto next = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++calls;
    // Attempts one and two answer 502 and the third 200, so retrying ends because IsNetworkError()
    // no longer holds, before the limit of 5 attempts matters.
    w.WriteHeader(calls < 3 ? 502 : 200);
    co_await w.Write("attempt " + std::to_string(calls));
  });
  auto h = New({}, next, {.RetryExpression = "IsNetworkError() && Attempts() <= 5"}, "buf@file");
  ASSERT_TRUE(h);
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(w.code, 200);
  // The bodies of the two failed attempts must have been dropped, not sent ahead of this one.
  EXPECT_EQ(w.body, "attempt 3");
}

TEST(BufferingTest, ConstructionErrors) {
  auto next = std::make_shared<testutil::RecordingHandler>();
  EXPECT_EQ(New({}, next, {.MemRequestBodyBytes = -5}, "b").error().What(),
            "memRequestBodyBytes cannot be negative, got -5");
  auto bad = New({}, next, {.RetryExpression = "\"GET\" == RequestMethod()"}, "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "unable to parse expression \"\"GET\" == RequestMethod()\": a comparison needs a function "
            "call on its left, got the literal \"GET\" at offset 0");
}

}  // namespace
}  // namespace engine::middlewares::buffering

#include "engine/pkg/middlewares/recovery/recovery.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::recovery {
namespace {

using namespace testutil;

http::HandlerPtr Failing(bool write_first, std::function<void()> raise) {
  return http::HandlerFunc([=](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (write_first) {
      w.WriteHeader(200);
      co_await w.Write("partial");
    }
    raise();
  });
}

TEST(Recovery, CrashAnswers500AndLogsStack) {
  LogCapture logs;
  auto h = New({}, Failing(false, [] { throw std::runtime_error("boom"); }), "drovane-internal-recovery");
  EXPECT_EQ(logs.Matching("Creating middleware").size(), 1u);
  EXPECT_NE(logs.All().find("middlewareType=Recovery"), std::string::npos) << logs.All();
  Recorder w;
  auto r = NewServerRequest("GET", "/a?b=1");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
  auto crash = logs.Matching("Recovered from panic in HTTP handler [192.0.2.1:1234 - /a?b=1]: boom");
  ASSERT_EQ(crash.size(), 1u) << logs.All();
  EXPECT_NE(crash[0].find("level=error"), std::string::npos);
  EXPECT_NE(crash[0].find("middlewareName=drovane-internal-recovery"), std::string::npos);
  EXPECT_EQ(logs.Matching("Stack: ").size(), 1u);
}

TEST(Recovery, CrashAfterPartialBodyKeepsStatus) {
  LogCapture logs;
  auto h = New({}, Failing(true, [] { throw platform::core::Error("late"); }), "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "partialInternal Server Error\n");
}

TEST(Recovery, AbortIsLoggedAtDebugWithoutAnswer) {
  LogCapture logs;
  auto h = New({}, Failing(false, [] { throw AbortHandler(); }), "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/x");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 0);
  EXPECT_TRUE(w.body.empty());
  auto lines = logs.Matching("Request has been aborted [192.0.2.1:1234 - /x]: net/http: abort Handler");
  ASSERT_EQ(lines.size(), 1u) << logs.All();
  EXPECT_NE(lines[0].find("level=debug"), std::string::npos);
  EXPECT_TRUE(logs.Matching("Stack:").empty());
}

TEST(Recovery, NormalReturnPassesThrough) {
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(next->calls, 1);
  EXPECT_EQ(w.body, "next");
}

TEST(Recovery, StackIsCut) {
  EXPECT_EQ(TruncateStack(std::string(70000, 'x')).size(), kStackLimit);
  EXPECT_EQ(TruncateStack("short"), "short");
}

}  // namespace
}  // namespace engine::middlewares::recovery

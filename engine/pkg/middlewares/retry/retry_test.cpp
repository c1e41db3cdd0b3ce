/*
 * Runs the retry handler against scripted next handlers and counts their calls. A handler stands
 * for a reached server by notifying the trace hooks in the request's context; without that, its
 * answer counts as a failed attempt and is repeated. What the recorder holds at the end shows
 * which attempt's status, header and body got through.
 */
#include "engine/pkg/middlewares/retry/retry.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"
#include "platform/httptrace/httptrace.h"

namespace engine::middlewares::retry {
namespace {

namespace http = platform::http;
using testutil::Recorder;

// Keeps the attempt numbers in the order they were reported.
struct RecordingListener final : Listener {
  void Retried(const http::Request&, int attempt) override { attempts.push_back(attempt); }
  std::vector<int> attempts;
};

// Plays a reverse proxy: attempts listed as "refused" fail before anything is written (502);
// "reached" attempts write the request (the client's observer hears of it) and answer `code`.
struct Upstream {
  std::vector<bool> reached;  // per attempt
  int code = 200;
  int calls = 0;
  // The handler captures this, so the Upstream must outlive it.
  http::HandlerPtr Handler() {
    return http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      // Attempts beyond the end of the list count as refused.
      bool ok = calls < static_cast<int>(reached.size()) && reached[calls];
      ++calls;
      // Numbers each attempt's header, so the test can tell whose header the client got.
      w.Header().Set("X-Attempt", std::to_string(calls));
      if (!ok) {
        w.WriteHeader(502);
        co_await w.Write("Bad Gateway");
        co_return;
      }
      // The hooks must be notified before the status is written: they make the attempt final, and
      // until then WriteHeader and Write discard what they are given.
      platform::httptrace::NotifyWroteHeaders(r.Ctx());
      platform::httptrace::NotifyWroteRequest(r.Ctx());
      w.WriteHeader(code);
      co_await w.Write("from server");
    });
  }
};

TEST(RetryTest, RepeatsOnlyUntilTheRequestReachesAServer) {
  struct Case {
    std::string name;
    int attempts;
    std::vector<bool> reached;
    int code;
    int want_calls;
    int want_status;
    std::vector<int> want_listened;
  };
  // In "always refused", attempts 1 and 2 are discarded and the third, final from the start,
  // delivers its 502. The listener hears 2 and 3, the numbers of the repeats. A 500 from a reached
  // server is not repeated, although two attempts are left.
  const std::vector<Case> cases = {
      {"refused twice then 200", 3, {false, false, true}, 200, 3, 200, {2, 3}},
      {"always refused", 3, {false, false, false}, 200, 3, 502, {2, 3}},
      {"server answered 500", 3, {true}, 500, 1, 500, {}},
      {"one attempt", 1, {false}, 200, 1, 502, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    Upstream up{.reached = c.reached, .code = c.code};
    auto listener = std::make_shared<RecordingListener>();
    auto h = New({}, up.Handler(), {.Attempts = c.attempts}, listener, "retry@file");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = testutil::NewServerRequest("GET", "/x");
    testutil::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(up.calls, c.want_calls);
    EXPECT_EQ(w.code, c.want_status);
    EXPECT_EQ(listener->attempts, c.want_listened);
    EXPECT_EQ(w.sent_header.Get("X-Attempt"), std::to_string(c.want_calls));  // the final attempt's
    EXPECT_EQ(logs.Matching("New attempt").size(), c.want_listened.size());
    if (!c.want_listened.empty()) {
      EXPECT_EQ(logs.Matching("New attempt 2 for request: /x").size(), 1u);
    }
  }
}

TEST(RetryTest, A503OrALocalAnswerIsNotRepeatedForever) {
  int calls = 0;
  auto unavailable = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++calls;
    w.WriteHeader(503);
    co_await w.Write("Service Unavailable");
  });
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  // No hook is notified here, so the 503 alone stops the loop after one of four attempts. The null
  // listener is allowed.
  testutil::RunSync((*New({}, unavailable, {.Attempts = 4}, nullptr, "retry@file"))->ServeHTTP(w, r));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.code, 503);

  int local_calls = 0;
  auto local = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++local_calls;
    // Writes without a status and notifies no hook. Attempts 1 and 2 are dropped; the third sends
    // an implied 200 before its text.
    co_await w.Write("local " + std::to_string(local_calls));
  });
  Recorder w2;
  testutil::RunSync((*New({}, local, {.Attempts = 3}, nullptr, "retry@file"))->ServeHTTP(w2, r));
  EXPECT_EQ(local_calls, 3);
  EXPECT_EQ(w2.code, 200);
  EXPECT_EQ(w2.body, "local 3");
}

// The next handler closes the body in each of its three attempts, but those calls stop at the
// wrapper. The one close counted is the retry handler's own at the end.
TEST(RetryTest, BodyIsSharedAndClosedOnce) {
  struct CountingBody final : http::Body {
    asio::awaitable<http::IoResult> Read(std::span<char>) override { co_return http::IoResult{asio::error::eof, 0}; }
    void Close() override { ++closes; }
    int closes = 0;
  };
  auto body = std::make_shared<CountingBody>();
  auto closing = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    r.body->Close();
    // A 502 without a notified hook keeps the retries going, so all three attempts take place.
    w.WriteHeader(502);
    co_return;
  });
  Recorder w;
  auto r = testutil::NewServerRequest("POST", "/");
  r.body = body;
  testutil::RunSync((*New({}, closing, {.Attempts = 3}, nullptr, "retry@file"))->ServeHTTP(w, r));
  EXPECT_EQ(body->closes, 1);
}

TEST(RetryTest, AttemptsBelowOneFail) {
  // Zero is what a missing setting would give, and a negative number must appear in the message
  // with its sign.
  for (int n : {0, -2}) {
    auto h = New({}, std::make_shared<testutil::RecordingHandler>(), {.Attempts = n}, nullptr, "r");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().What(), "incorrect (or empty) value for attempt (" + std::to_string(n) + ")");
  }
}

}  // namespace
}  // namespace engine::middlewares::retry

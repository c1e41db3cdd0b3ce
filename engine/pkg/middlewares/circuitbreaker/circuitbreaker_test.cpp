/*
 * Exercises the circuit breaker in process: tripping and the fallback's answer, an expression that
 * New must reject, and the escapes made by Quote. The handler behind the breaker counts its calls,
 * which shows whether a blocked request was really kept from it.
 */
#include "engine/pkg/middlewares/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::circuitbreaker {
namespace {

namespace http = platform::http;
using testutil::Recorder;

TEST(CircuitBreakerMiddlewareTest, AFirst502TripsItAndTheFallbackAnswers) {
  testutil::LogCapture logs;
  int calls = 0;
  auto next = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++calls;
    w.WriteHeader(502);
    co_return;
  });
  auto h = New({}, next, {.Expression = "NetworkErrorRatio() > 0.5"}, "cb@file");
  ASSERT_TRUE(h);
  EXPECT_EQ(logs.Matching("Setting up with expression: NetworkErrorRatio() > 0.5").size(), 1u);
  // The first request passes and gets the handler's 502. One failure in one answer is a ratio of
  // 1.0, above 0.5, so the next two get the fallback's 503 and calls stays at 1.
  for (int want : {502, 503, 503}) {
    Recorder w;
    auto r = testutil::NewServerRequest("GET", "/");
    testutil::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.code, want);
    if (want == 503) {
      EXPECT_EQ(w.body, "Service Unavailable");
    }
  }
  EXPECT_EQ(calls, 1);
}

TEST(CircuitBreakerMiddlewareTest, ExpressionErrors) {
  auto next = std::make_shared<testutil::RecordingHandler>();
  // The ratio is a decimal, so the integer literal 0 is a type error, while 0.5 in the test above
  // is accepted.
  auto h = New({}, next, {.Expression = "NetworkErrorRatio() > 0"}, "cb@file");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(),
            "unable to parse expression \"NetworkErrorRatio() > 0\": NetworkErrorRatio() gives a "
            "decimal and cannot be compared with an integer 0");
}

TEST(CircuitBreakerMiddlewareTest, QuoteEscapes) {
  EXPECT_EQ(Quote("LatencyAtQuantileMS(50.0) > 100"), "\"LatencyAtQuantileMS(50.0) > 100\"");
  EXPECT_EQ(Quote("a \"b\"\\\n"), "\"a \\\"b\\\"\\\\\\n\"");
}

}  // namespace
}  // namespace engine::middlewares::circuitbreaker

// Through a real HTTP server on loopback, with curl as the client.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "engine/pkg/middlewares/inflightreq/inflightreq.h"
#include "engine/pkg/middlewares/ratelimiter/loopback_testing.h"
#include "engine/pkg/middlewares/ratelimiter/ratelimiter.h"
#include "platform/asio/asio.h"
#include "platform/http/support_testing.h"

namespace engine::middlewares::ratelimiter {
namespace {

namespace http = platform::http;
using loopback::Curl;
using loopback::CurlAnswer;

// Sets no status itself; the first Write makes it 200.
http::HandlerPtr Hello() {
  return http::HandlerFunc(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("hello"); });
}

// The limiter runs on its real clocks here, at 1/60 token per second. The second request would
// wait almost a minute against a longest delay of 500 ms, so it is refused at once.
TEST(RateLimiterLoopbackTest, RefusesOverTheBurstWithRetryHeaders) {
  // One request a minute: the second within the minute waits far longer than 500 ms.
  auto h = New({}, Hello(), {.Average = 1, .Period = std::chrono::minutes(1), .Burst = 1}, "rl@file");
  ASSERT_TRUE(h);
  http::testing::TestServer server(*h);
  CurlAnswer first = Curl(loopback::URL(server.Port(), "/"));
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body, "hello");
  CurlAnswer second = Curl(loopback::URL(server.Port(), "/"));
  EXPECT_EQ(second.code, 429);
  EXPECT_EQ(second.body, "Too Many Requests");
  int retry_after = std::atoi(second.Header("Retry-After").c_str());
  // The delay shrinks by the time passed since the first request, so the range allows for a slow
  // machine; 60 is reached by rounding.
  EXPECT_GT(retry_after, 30);
  EXPECT_LE(retry_after, 60);
  EXPECT_TRUE(second.Header("X-Retry-In").ends_with("s")) << second.Header("X-Retry-In");
}

// Keeps one request inside the handler while a second arrives, so that the limit of 1 is certainly
// used up. The two flags are atomic because the server's side and the test's threads share them.
TEST(InFlightReqLoopbackTest, RefusesOverTheLimit) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  auto slow = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // Counted before the wait, which tells the test that this request has passed the limiter.
    ++inside;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(std::chrono::milliseconds(10));
      // Waiting on a timer rather than blocking leaves the server's thread free to answer the
      // second request.
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await w.Write("slow");
  });
  auto h = inflightreq::New({}, slow, {.Amount = 1}, "inflight@file");
  ASSERT_TRUE(h);
  http::testing::TestServer server(*h);
  CurlAnswer first;
  // Curl returns only with the answer, which comes after release, so the first request needs a
  // thread of its own.
  std::thread t([&] { first = Curl(loopback::URL(server.Port(), "/")); });
  // The second request may start only now; sent earlier, it could take the single place itself.
  ASSERT_TRUE(http::testing::Eventually([&] { return inside.load() == 1; }));
  CurlAnswer second = Curl(loopback::URL(server.Port(), "/"));
  EXPECT_EQ(second.code, 429);
  EXPECT_EQ(second.body, "max connections reached: 1");
  // Must come before join, which would otherwise wait for curl to give up after its 30 seconds.
  release = true;
  t.join();
  // first is written by the other thread and may be read only after the join.
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body, "slow");
}

}  // namespace
}  // namespace engine::middlewares::ratelimiter

// Through a real HTTP server on loopback, with curl as the client.
#include <gtest/gtest.h>

#include "engine/pkg/middlewares/circuitbreaker/circuitbreaker.h"
#include "engine/pkg/middlewares/ratelimiter/loopback_testing.h"
#include "platform/asio/asio.h"
#include "platform/http/support_testing.h"

namespace engine::middlewares::circuitbreaker {
namespace {

namespace http = platform::http;
using loopback::Curl;

TEST(CircuitBreakerLoopbackTest, TripsOnAFailingUpstreamAndRecovers) {
  std::atomic<int> upstream_code{502};
  auto upstream = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(upstream_code.load());
    co_await w.Write("upstream");
  });
  auto h = New({}, upstream, {.Expression = "NetworkErrorRatio() > 0.5"}, "cb@file");
  ASSERT_TRUE(h);
  http::testing::TestServer server(*h);

  EXPECT_EQ(Curl(loopback::URL(server.Port(), "")).code, 502);  // checked at once: trips
  auto blocked = Curl(loopback::URL(server.Port(), ""));
  EXPECT_EQ(blocked.code, 503);
  EXPECT_EQ(blocked.body, "Service Unavailable");

  upstream_code = 200;
  // After the tripped period a growing share passes, and after the recovery period all do.
  EXPECT_TRUE(http::testing::Eventually([&] { return Curl(loopback::URL(server.Port(), "")).code == 200; },
                                        std::chrono::seconds(40)));
  EXPECT_TRUE(http::testing::Eventually(
      [&] {
        for (int i = 0; i < 5; ++i) {
          if (Curl(loopback::URL(server.Port(), "")).code != 200) return false;
        }
        return true;
      },
      std::chrono::seconds(40)));
}

}  // namespace
}  // namespace engine::middlewares::circuitbreaker

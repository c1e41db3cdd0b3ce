// Through a real HTTP server on loopback, with curl as the client.
#include <gtest/gtest.h>

#include "engine/pkg/middlewares/customerrors/customerrors.h"
#include "engine/pkg/middlewares/ratelimiter/loopback_testing.h"
#include "platform/asio/asio.h"
#include "platform/http/support_testing.h"

namespace engine::middlewares::customerrors {
namespace {

namespace http = platform::http;
using loopback::Curl;

// The service name and the modifier are ignored, and whatever handler holds is returned. New calls
// BuildHTTP itself, so handler must be filled in before New runs.
struct OneService final : serviceBuilder {
  http::HandlerPtr handler;
  platform::core::Result<http::HandlerPtr> BuildHTTP(const platform::core::Context&, const std::string&,
                                                     ResponseModifier) override {
    return handler;
  }
};

TEST(CustomErrorsLoopbackTest, ErrorPageReplacesA503) {
  auto upstream = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(503);
    co_await w.Write("upstream is down");
  });
  OneService errors;
  // No WriteHeader here, so the page goes out with the implied 200. The client must still see the
  // 503 caught from upstream.
  errors.handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/html");
    std::string page = "<h1>we are sorry (";
    // Echoing the request URI into the page shows which address was asked for: "/{status}.html"
    // with a caught 503 becomes "/503.html", which the body check below relies on.
    page.append(r.url.RequestURI()).append(")</h1>");
    co_await w.Write(page);
  });
  auto h =
      New({}, upstream, {.Status = {"500-599"}, .Service = "errors", .Query = "/{status}.html"}, errors, "pages@file");
  ASSERT_TRUE(h);
  http::testing::TestServer server(*h);
  auto a = Curl(loopback::URL(server.Port(), "/app"));
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.Header("Content-Type"), "text/html");
  EXPECT_EQ(a.body, "<h1>we are sorry (/503.html)</h1>");
}

}  // namespace
}  // namespace engine::middlewares::customerrors

// Through a real HTTP server on loopback, with curl as the client.
#include <gtest/gtest.h>

#include "engine/pkg/middlewares/compress/compress.h"
#include "engine/pkg/middlewares/ratelimiter/loopback_testing.h"
#include "platform/asio/asio.h"
#include "platform/http/support_testing.h"

namespace engine::middlewares::compress {
namespace {

namespace http = platform::http;
using loopback::Curl;

// Fetches a big and a tiny body through one middleware, with and without curl's --compressed
// option, which makes curl ask for a compressed answer and decode it.
TEST(CompressLoopbackTest, CurlCompressed) {
  static const std::string kTiny = "tiny";
  std::string big;
  // The 500 lines make 4390 bytes (10 of 7, 90 of 8 and 400 of 9), well above the 1400 at which
  // compression starts.
  for (int i = 0; i < 500; ++i) big += "line " + std::to_string(i) + "\n";
  auto upstream = http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // A named body: GCC 12 mishandles temporaries of a conditional inside co_await.
    const std::string& body = r.url.path == "/small" ? kTiny : big;
    co_await w.Write(body);
  });
  auto h = New({}, upstream, {}, "gz@file");
  ASSERT_TRUE(h);
  http::testing::TestServer server(*h);

  auto compressed = Curl(std::string("--compressed ") + loopback::URL(server.Port(), "/big"));
  EXPECT_EQ(compressed.code, 200);
  EXPECT_EQ(compressed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(compressed.body, big);  // curl decoded it

  // Curl offers the same encodings as before, so the size of 4 bytes accounts for the missing
  // Content-Encoding.
  auto small = Curl(std::string("--compressed ") + loopback::URL(server.Port(), "/small"));
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  EXPECT_EQ(small.body, "tiny");

  // Without the option curl sends no Accept-Encoding and gets the body as it is. Vary must still
  // be there, so that a cache keeps the two forms apart.
  auto plain = Curl(loopback::URL(server.Port(), "/big"));
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, big);
}

}  // namespace
}  // namespace engine::middlewares::compress

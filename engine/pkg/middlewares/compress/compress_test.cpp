/*
 * Checks the choice between compressing and passing through, the media type parser behind it, and
 * the failure of New on a bad exclusion. The first two tests are tables whose rows run through the
 * same steps, with SCOPED_TRACE naming the row that failed.
 */
#include "engine/pkg/middlewares/compress/compress.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::compress {
namespace {

namespace http = platform::http;
using testutil::Recorder;

TEST(CompressTest, ExclusionsByRequestMediaType) {
  struct Case {
    std::vector<std::string> excluded;
    std::string content_type;
    bool want_gzip;
  };
  // Both sides are normalised before they are compared: "Application/JSON; charset=utf-8" becomes
  // "application/json" and so matches its exclusion.
  const std::vector<Case> cases = {
      {{}, "application/grpc", false},
      {{}, "application/grpc+proto", true},  // the match is exact
      {{"application/json"}, "Application/JSON; charset=utf-8", false},
      {{"application/json"}, "text/plain", true},
      {{}, "", true},
      {{}, "text/html; charset", true},  // malformed parameter: the type stays, not excluded
      {{"text/html"}, "text/html; charset", false},
  };
  // At 2000 bytes the body is over the 1400 minimum, so size never prevents compression here and
  // the media type alone decides.
  auto next = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await w.Write(std::string(2000, 'a'));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto h = New({}, next, {.ExcludedContentTypes = c.excluded}, "gz@file");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = testutil::NewServerRequest("POST", "/");
    r.header.Set("Accept-Encoding", "gzip");
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    testutil::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.sent_header.Get("Content-Encoding"), c.want_gzip ? "gzip" : "");
    // An excluded request must deliver the original 2000 bytes; the length of a compressed body is
    // left unchecked.
    if (!c.want_gzip) {
      EXPECT_EQ(w.body.size(), 2000u);
    }
  }
}

TEST(CompressTest, MediaTypes) {
  struct Case {
    std::string text;
    std::string type;
    std::string err;
  };
  // An error in the type itself, or in what directly follows it, leaves the type empty. An error
  // in a parameter, as in the last row, keeps the type beside the error.
  const std::vector<Case> cases = {
      {"text/HTML", "text/html", ""},
      {" application/json ; charset=\"utf-8\"", "application/json", ""},
      {"", "", "no media type in \"\""},
      {"text", "", "expected slash after first token in \"text\""},
      {"text/", "", "expected token after slash in \"text/\""},
      {"text/html x", "", "unexpected content after media subtype in \"text/html x\""},
      {"text/html; =x", "text/html", "invalid media parameter in \"text/html; =x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MediaType mt = ParseMediaType(c.text);
    EXPECT_EQ(mt.type, c.type);
    EXPECT_EQ(mt.err ? mt.err->What() : "", c.err);
  }
}

// New reports the parser's own error, here for a type without a slash.
TEST(CompressTest, InvalidExcludedTypeFailsNew) {
  auto h = New({}, std::make_shared<testutil::RecordingHandler>(), {.ExcludedContentTypes = {"json"}}, "gz");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "expected slash after first token in \"json\"");
}

}  // namespace
}  // namespace engine::middlewares::compress

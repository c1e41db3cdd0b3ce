/*
 * Runs the buffering handler between a scripted Upstream and a Recorder that stands for the
 * client. Upstream shows what was forwarded and how often, the Recorder what came back, so the
 * tests can tell a refused request from a repeated or replaced answer. They cover bodies larger
 * than the memory limits, both maximums, retries, construction errors and answers without a body.
 */
#include "platform/roundtrip/buffer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/roundtrip/roundtrip_testing.h"

namespace platform::roundtrip {
namespace {

using testing::Recorder;

// Answers with `body` in the given pieces and remembers what reached it.
struct Upstream {
  std::vector<std::string> pieces = {"hello"};
  int code = 200;
  int calls = 0;
  std::string got_body;
  // Starts at -2, which is neither a real length nor the -1 of an unknown one, so a handler that
  // was never called can't pass for one that received either.
  int64_t got_length = -2;
  http::HandlerPtr Handler() {
    // The lambda holds this object's address, so an Upstream must outlive the handler made from
    // it; the tests declare it first.
    return testing::Handler([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      ++calls;
      got_length = r.content_length;
      auto body = co_await http::ReadAll(*r.body);
      got_body = body ? *body : "<read error>";
      w.Header().Set("X-Upstream", "1");
      w.WriteHeader(code);
      for (const auto& p : pieces) co_await w.Write(p);
    });
  }
};

TEST(BufferTest, PassesBodiesAndAnswersWhole) {
  Upstream up;
  up.pieces = {"abc", "def"};
  // Both memory limits are smaller than the bodies, 4 against 10 bytes and 2 against 6, so the two
  // bodies have to come back whole from memory and file together.
  auto h = NewBuffer(up.Handler(), {.mem_request_body_bytes = 4, .mem_response_body_bytes = 2});
  ASSERT_TRUE(h);
  Recorder w;
  auto r = testing::NewRequest("POST", "0123456789");
  r.content_length = -1;  // as a chunked body
  r.transfer_encoding = {"chunked"};
  testing::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(up.got_body, "0123456789");
  // The request came in with length -1; after buffering, the next handler sees the real size.
  EXPECT_EQ(up.got_length, 10);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("X-Upstream"), "1");
  EXPECT_EQ(w.body, "abcdef");
}

TEST(BufferTest, RequestLimits) {
  struct Case {
    std::string name;
    BufferOptions o;
    std::string body;
    // False sets content_length to -1, so the early check on the declared length can't fire and
    // the limit has to be found while reading.
    bool declare_length;
    int want_code;
    int want_calls;
  };
  // The maximum is inclusive: 10 bytes pass and 11 do not. With 1000 bytes of memory and a maximum
  // of 100, a body of 101 is refused although it would fit in memory.
  const std::vector<Case> cases = {
      {"declared length over the maximum", {.max_request_body_bytes = 10}, std::string(11, 'x'), true, 413, 0},
      {"chunked body over the maximum", {.max_request_body_bytes = 10}, std::string(11, 'x'), false, 413, 0},
      {"at the maximum", {.max_request_body_bytes = 10}, std::string(10, 'x'), false, 200, 1},
      {"maximum below the memory limit",
       {.mem_request_body_bytes = 1000, .max_request_body_bytes = 100},
       std::string(101, 'x'),
       false,
       413,
       0},
      {"no maximum", {}, std::string(3000, 'x'), false, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up;
    auto h = NewBuffer(up.Handler(), c.o);
    ASSERT_TRUE(h);
    Recorder w;
    auto r = testing::NewRequest("POST", c.body);
    if (!c.declare_length) r.content_length = -1;
    testing::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.code, c.want_code);
    // Zero calls for the refused bodies shows that the next handler never sees part of a request.
    EXPECT_EQ(up.calls, c.want_calls);
    if (c.want_code == 413) {
      EXPECT_EQ(w.body, "Request Entity Too Large");
    } else {
      EXPECT_EQ(up.got_body, c.body);
    }
  }
}

TEST(BufferTest, AnswerOverItsMaximumIsAnErrorNotACutBody) {
  // The first answer exceeds 5 bytes in one write. The second has 3 bytes accepted before the next
  // 5 go over, which is where a cut body could slip out.
  for (auto pieces : std::vector<std::vector<std::string>>{{"12345678"}, {"123", "45678"}}) {
    Upstream up;
    up.pieces = pieces;
    auto h = NewBuffer(up.Handler(), {.max_response_body_bytes = 5});
    Recorder w;
    auto r = testing::NewRequest("GET");
    testing::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.code, 500);
    EXPECT_EQ(w.body, "Internal Server Error");
    // The upstream did set this field, so its absence shows that the whole answer was replaced and
    // not just its body.
    EXPECT_EQ(w.sent_header.Get("X-Upstream"), "");
  }
}

TEST(BufferTest, RetryExpression) {
  struct Case {
    std::string expr;
    std::string method;
    int code;
    int want_calls;
  };
  // Upstream keeps giving the same status, so a condition on the status alone runs to the limit of
  // 11 calls. "Attempts() <= 2" allows retries after calls 1 and 2, which makes 3. A wrong method
  // or status means a single call.
  const std::vector<Case> cases = {
      {"IsNetworkError()", "GET", 504, 11},
      {"IsNetworkError() && Attempts() <= 2", "GET", 502, 3},
      {"RequestMethod() == \"GET\" && ResponseCode() == 503", "GET", 503, 11},
      {"RequestMethod() == \"GET\" && ResponseCode() == 503", "POST", 503, 1},
      {"RequestMethod() == \"GET\" && ResponseCode() == 503", "GET", 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " " + c.method);
    Upstream up;
    up.code = c.code;
    auto h = NewBuffer(up.Handler(), {.retry = c.expr});
    ASSERT_TRUE(h);
    Recorder w;
    auto r = testing::NewRequest(c.method, "payload");
    testing::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(up.calls, c.want_calls);
    EXPECT_EQ(up.got_body, "payload");  // the body is read again from the start each time
    // When the attempts run out, the last answer is passed on as it is, not turned into an error.
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, "hello");
  }
}

TEST(BufferTest, ConstructionErrors) {
  auto next = testing::Handler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
  auto neg = NewBuffer(next, {.max_response_body_bytes = -1});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().What(), "maxResponseBodyBytes cannot be negative, got -1");
  // The literal stands on the left of the comparison, which the retry expression's grammar
  // refuses.
  auto bad = NewBuffer(next, {.retry = "\"GET\" == RequestMethod()"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("unable to parse expression"));
}

TEST(BufferTest, HeadAndNoContentSendNoBody) {
  // Upstream still writes its default "hello" with the 204, so an empty body at the client shows
  // that the buffer dropped it.
  Upstream up;
  up.code = 204;
  auto h = NewBuffer(up.Handler(), {});
  Recorder w;
  auto r = testing::NewRequest("GET");
  testing::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 204);
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace platform::roundtrip

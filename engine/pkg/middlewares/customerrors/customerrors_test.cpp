/*
 * Runs the error page middleware in memory, with a fake next handler, a fake error service and a
 * recording writer in place of a connection. New asks the builder for the service's handler once
 * at construction; serving then runs the next handler and, for a caught status, the error service,
 * whose captured request fields tell whether and how it was called. The tests cover which statuses
 * are caught, which headers survive, how flushing fixes the status early, and what happens when
 * construction, the backend or the page address fails.
 */
#include "engine/pkg/middlewares/customerrors/customerrors.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::customerrors {
namespace {

namespace http = platform::http;
using testutil::Recorder;

// The error service: remembers the page request and answers 200 with a page.
struct ErrorService {
  // Still empty after a run means the error service was never called; the tests use this to show
  // that no page was fetched.
  std::string got_uri;
  std::string got_host;
  std::string got_cookie;
  bool flush_first = false;
  http::HandlerPtr Handler() {
    // The lambda keeps a plain pointer to this object, so the ErrorService must outlive each
    // handler made from it. flush_first is read per request and can be changed after New.
    return http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      got_uri = r.request_uri;
      got_host = r.host;
      got_cookie = std::string(r.header.Get("Cookie"));
      w.Header().Set("Content-Type", "text/html");
      w.Header().Set("X-Error-Page", "yes");
      w.WriteHeader(200);
      co_await w.Write("<p>sorry</p>");
      if (flush_first) {
        co_await w.Flush();
        co_await w.Write("<p>more</p>");
      }
    });
  }
};

// A handler left unset is returned as a successful null result, which is a different case from the
// failure for "missing".
struct Builder final : serviceBuilder {
  http::HandlerPtr handler;
  std::string asked;
  platform::core::Result<http::HandlerPtr> BuildHTTP(const platform::core::Context&, const std::string& service,
                                                     ResponseModifier) override {
    asked = service;
    if (service == "missing") return platform::core::Failf("the service \"{}\" does not exist", service);
    return handler;
  }
};

// With flush_first the headers leave before WriteHeader(code), so the status is already fixed at
// 200 when the code is named.
http::HandlerPtr Next(int code, bool flush_first = false) {
  return http::HandlerFunc([code, flush_first](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("X-Next", "1");
    if (flush_first) co_await w.Flush();
    w.WriteHeader(code);
    co_await w.Write("next body");
  });
}

TEST(CustomErrorsTest, CaughtStatusGetsThePage) {
  struct Case {
    std::string name;
    std::vector<std::string> ranges;
    std::string query;
    int next_code;
    bool page;
    std::string want_uri;
  };
  // The path gets a leading slash when it has none, so "{status}" gives "/404" and an empty query
  // gives "/", while "//x" stays as it is and is not read as a host. "400-404-499" is used as 400
  // to 404, which still holds 404. A 200 is caught like any other status once a range contains it.
  const std::vector<Case> cases = {
      {"502 in 500-599", {"500-599"}, "/{status}.html", 502, true, "/502.html"},
      {"404 not in 500-599", {"500-599"}, "/{status}.html", 404, false, ""},
      {"single code", {"404"}, "{status}", 404, true, "/404"},
      {"double slash kept", {"503"}, "//x", 503, true, "//x"},
      {"query", {"503"}, "/e?code={status}", 503, true, "/e?code=503"},
      {"empty query", {"503"}, "", 503, true, "/"},
      {"parts after the second ignored", {"400-404-499"}, "/p", 404, true, "/p"},
      {"200 caught when in a range", {"200"}, "/p", 200, true, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorService svc;
    Builder b;
    b.handler = svc.Handler();
    auto h = New({}, Next(c.next_code), {.Status = c.ranges, .Service = "errors", .Query = c.query}, b, "pages@file");
    ASSERT_TRUE(h) << h.error().What();
    EXPECT_EQ(b.asked, "errors");
    Recorder w;
    // Set on the client's writer before serving, as an outer middleware would do. It must survive
    // both when the page replaces the answer and when the answer passes through.
    w.header.Set("X-Client-Writer", "kept");
    auto r = testutil::NewServerRequest("GET", "/app");
    // The page request is a new one with its own host, yet it carries the client's headers; the
    // cookie shows that.
    r.header.Set("Cookie", "session=1");
    testutil::RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(w.code, c.next_code);
    if (c.page) {
      EXPECT_EQ(w.body, "<p>sorry</p>");
      EXPECT_EQ(w.sent_header.Get("X-Error-Page"), "yes");
      // The caught answer's own headers are dropped together with its body, so nothing of next's
      // reply but the status reaches the client.
      EXPECT_FALSE(w.sent_header.Has("X-Next"));
      EXPECT_EQ(svc.got_uri, c.want_uri);
      EXPECT_EQ(svc.got_host, "0.0.0.0");
      EXPECT_EQ(svc.got_cookie, "session=1");
    } else {
      EXPECT_EQ(w.body, "next body");
      EXPECT_EQ(w.sent_header.Get("X-Next"), "1");
      EXPECT_EQ(svc.got_uri, "");
    }
    EXPECT_EQ(w.sent_header.Get("X-Client-Writer"), "kept");
  }
}

TEST(CustomErrorsTest, FlushesDecideTheStatus) {
  ErrorService svc;
  Builder b;
  b.handler = svc.Handler();
  // next flushes before choosing: 200 goes out and the later 503 is no longer caught.
  auto h = New({}, Next(503, /*flush_first=*/true), {.Status = {"500-599"}, .Service = "errors"}, b, "p");
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "next body");

  // The error service flushes part of its page: its own status reaches the client.
  svc.flush_first = true;
  // A new handler is built around a next that does not flush, so the 503 is caught this time and
  // only the error service's flush is under test.
  auto h2 = New({}, Next(503), {.Status = {"500-599"}, .Service = "errors"}, b, "p");
  Recorder w2;
  testutil::RunSync((*h2)->ServeHTTP(w2, r));
  EXPECT_EQ(w2.code, 200);
  EXPECT_EQ(w2.body, "<p>sorry</p><p>more</p>");
}

// Both failures come from New, before a request exists: "abc" does not parse as a status range,
// and the builder's error for an unknown service is passed on word for word.
TEST(CustomErrorsTest, ConstructionErrors) {
  Builder b;
  auto bad_range = New({}, Next(500), {.Status = {"abc"}, .Service = "errors"}, b, "p");
  ASSERT_FALSE(bad_range);
  auto missing = New({}, Next(500), {.Status = {"500"}, .Service = "missing"}, b, "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "the service \"missing\" does not exist");
}

TEST(CustomErrorsTest, NoBackendHandlerServesAsIfAbsent) {
  testutil::LogCapture logs;
  Builder b;  // yields a null handler
  auto h = New({}, Next(503), {.Status = {"500-599"}, .Service = "errors"}, b, "p");
  ASSERT_TRUE(h);
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "next body");
  // Without a backend the 503 is not caught at all: next's body passes through and a single log
  // entry tells of it.
  EXPECT_EQ(logs.Matching("Error pages: no backend handler.").size(), 1u);
}

TEST(CustomErrorsTest, MalformedPageURLAnswersTheReasonPhrase) {
  ErrorService svc;
  Builder b;
  b.handler = svc.Handler();
  // "%zz" is not a valid percent escape, so building the page request fails after the 503 was
  // caught. Next's body is already given up by then, and the client gets the status with its
  // standard text.
  auto h = New({}, Next(503), {.Status = {"503"}, .Service = "errors", .Query = "/%zz"}, b, "p");
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "Service Unavailable");
  EXPECT_EQ(svc.got_uri, "");
}

}  // namespace
}  // namespace engine::middlewares::customerrors

/*
 * Tests the in-flight limiter with requests that really overlap, and its construction errors. The
 * concurrency test holds admitted requests open on a timer, looks at the refusal, then releases
 * them and checks that they finish.
 */
#include "engine/pkg/middlewares/inflightreq/inflightreq.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/asio/asio.h"

namespace engine::middlewares::inflightreq {
namespace {

namespace http = platform::http;
using testutil::Recorder;

TEST(InFlightReqTest, ThirdConcurrentRequestOfAHostIsRefused) {
  testutil::LogCapture logs;
  asio::io_context io;
  // Set to the latest possible time, so it acts as a gate that stays shut until it is cancelled.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  auto next = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    boost::system::error_code ec;
    // Cancelling the timer ends the wait with an error; storing it in ec keeps it from being
    // thrown, so the handler goes on to write its body.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await w.Write("done");
  });
  auto h = New({}, next, {.Amount = 2}, "inflight@file");
  ASSERT_TRUE(h);
  std::vector<Recorder> w(4);
  std::vector<http::Request> reqs(4, testutil::NewServerRequest("GET", "/", "a.example"));
  // Differs from the others by its port, so it counts as another source and is admitted although
  // two requests of a.example are already held.
  reqs[3].host = "a.example:8080";  // the host as received, port included
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, (*h)->ServeHTTP(w[i], reqs[i]), asio::detached);
  }
  // Runs what is ready and returns while requests 0, 1 and 3 still wait at the gate; run() would
  // block here.
  io.poll();
  EXPECT_EQ(w[2].code, 429);
  EXPECT_EQ(w[2].body, "max connections reached: 2");
  // Still 0 because the admitted request has written nothing yet.
  EXPECT_EQ(w[3].code, 0);
  EXPECT_EQ(logs.Matching("limiting request source a.example: max connections reached: 2").size(), 1u);
  gate.cancel();
  // Clears a stopped state that poll() may have left, in which run() would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(w[0].body, "done");
  EXPECT_EQ(w[3].body, "done");
}

// Zero is a real cap that refuses the first request, not a sign for unlimited.
TEST(InFlightReqTest, AmountZeroRefusesAll) {
  auto h = New({}, std::make_shared<testutil::RecordingHandler>(), {.Amount = 0}, "inflight@file");
  Recorder w;
  auto r = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body, "max connections reached: 0");
}

TEST(InFlightReqTest, CriterionErrorsAreWrapped) {
  InFlightReq c{.Amount = 1};
  // Setting two ways to recognise a source is a conflict that fails at construction, before a
  // request is served.
  c.SourceCriterion = SourceCriterion{.RequestHeaderName = "X", .RequestHost = true};
  auto h = New({}, std::make_shared<testutil::RecordingHandler>(), c, "inflight@file");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(),
            "error creating requests limiter: requestHost and RequestHeaderName are mutually exclusive");
}

}  // namespace
}  // namespace engine::middlewares::inflightreq

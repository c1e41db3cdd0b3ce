/*
 * Runs the limiter on one io_context in one thread and holds admitted requests inside the next
 * handler, so the overlap between them is exact and not a matter of timing. A timer serves as the
 * gate: requests wait on it until the test cancels it.
 */
#include "platform/roundtrip/connlimit.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>

#include "platform/roundtrip/roundtrip_testing.h"

namespace platform::roundtrip {
namespace {

using testing::Recorder;

TEST(ConnLimiterTest, RefusesOverTheMaximumUntilOneEnds) {
  asio::io_context io;
  // Set to the latest possible time, so only cancel() ends a wait on it.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  int served = 0;
  auto next = testing::Handler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++served;
    boost::system::error_code ec;
    // Cancelling ends the wait with an error. Storing it in `ec` keeps it from being thrown, so
    // the handler goes on to write its answer.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await w.Write("ok");
  });
  auto by_host = NewExtractorFunc([](const http::Request& r) -> core::Result<Source> { return Source{r.host, 1}; });
  std::vector<std::string> limited;
  auto h = NewConnLimiter(next, by_host, 2, [&](const http::Request&, std::string_view src, const core::Error& e) {
    limited.push_back(std::string(src) + ": " + e.What());
  });
  ASSERT_TRUE(h);

  // The coroutines hold references to these elements, so both vectors get their full size now and
  // must not grow later.
  std::vector<Recorder> w(5);
  std::vector<http::Request> reqs(5, testing::NewRequest("GET"));
  reqs[3].host = "other.example";
  // The coroutine reads its captures through this lambda object, which must outlive the requests
  // started from it.
  auto serve = [&](int i) -> asio::awaitable<void> { co_await (*h)->ServeHTTP(w[i], reqs[i]); };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, serve(i), asio::detached);
  // poll() runs what is ready and returns without waiting, leaving three requests at the gate.
  io.poll();
  EXPECT_EQ(served, 3);  // two of example.com, one of other.example
  EXPECT_EQ(w[2].code, 429);
  EXPECT_EQ(w[2].body, "max connections reached: 2");
  EXPECT_EQ(limited, (std::vector<std::string>{"example.com: max connections reached: 2"}));

  gate.cancel();  // the first ones end; the count goes back down
  io.poll();
  EXPECT_EQ(w[0].body, "ok");
  gate.expires_after(std::chrono::hours(1));
  asio::co_spawn(io, serve(4), asio::detached);
  io.restart();  // the io_context stopped when it ran out of work
  io.poll();
  EXPECT_EQ(w[1].body, "ok");
  EXPECT_EQ(w[4].code, 0) << w[4].body;
  EXPECT_EQ(served, 4);
  EXPECT_EQ(w[4].code, 0);  // admitted, waiting
  gate.cancel();
  io.restart();
  // run() blocks until the last request has finished and no work is left.
  io.run();
  EXPECT_EQ(w[4].body, "ok");
}

TEST(ConnLimiterTest, ZeroRefusesEverything) {
  auto next = testing::Handler(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("ok"); });
  // With a maximum of 0 the very first request fails the check, since 0 + 1 > 0.
  auto h = NewConnLimiter(next, NewExtractorFunc([](const http::Request&) -> core::Result<Source> {
                            return Source{"", 1};
                          }),
                          0);
  Recorder w;
  auto r = testing::NewRequest("GET");
  testing::RunSync((*h)->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body, "max connections reached: 0");
}

}  // namespace
}  // namespace platform::roundtrip

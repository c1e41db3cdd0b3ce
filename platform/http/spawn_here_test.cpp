#include "platform/http/spawn_here.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

// Records its steps; waits once on a timer, then throws when asked to.
asio::awaitable<void> Steps(std::vector<std::string>& log, bool fail) {
  log.push_back("start");
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  log.push_back("resumed");
  if (fail) throw std::runtime_error("boom");
  log.push_back("end");
}

// A start of SpawnHere's or LaunchHere's kind: from the loop's own thread the coroutine runs at
// once, up to its first wait; from elsewhere the loop starts it. Either way it resumes on the
// loop.
struct StartCase {
  const char* name;
  bool from_loop;
  bool fail;
  std::vector<std::string> before_run;  // what ran before the loop took over
  std::vector<std::string> after_run;
};

template <typename Start>
void ExpectStarts(std::initializer_list<StartCase> cases, Start start) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    std::vector<std::string> log, before;
    if (c.from_loop) {
      asio::post(io, [&] {
        start(ex, log, c.fail);
        before = log;
      });
    } else {
      start(ex, log, c.fail);
      before = log;
    }
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(before, c.before_run);
    EXPECT_EQ(log, c.after_run);
  }
}

// An exception ends only the coroutine.
TEST(SpawnHere, RunsAtOnceOnTheLoopAndFromTheLoopOtherwise) {
  ExpectStarts(
      {
          {"on the loop", true, false, {"start"}, {"start", "resumed", "end"}},
          {"on the loop, throwing", true, true, {"start"}, {"start", "resumed"}},
          {"off the loop", false, false, {}, {"start", "resumed", "end"}},
      },
      [](const asio::any_io_executor& ex, std::vector<std::string>& log, bool fail) {
        SpawnHere(ex, Steps(log, fail));
      });
}

// As Steps, as the bottom frame of its coroutine thread: it catches what it raises itself.
EntryPoint BottomSteps(std::vector<std::string>& log, bool fail) {
  try {
    co_await Steps(log, fail);
  } catch (const std::exception& e) {
    log.push_back(e.what());
  }
  log.push_back("bottom end");
}

// LaunchHere starts a coroutine that is its own thread's bottom frame as SpawnHere starts one.
TEST(LaunchHere, RunsAtOnceOnTheLoopAndFromTheLoopOtherwise) {
  ExpectStarts(
      {
          {"on the loop", true, false, {"start"}, {"start", "resumed", "end", "bottom end"}},
          {"on the loop, throwing", true, true, {"start"}, {"start", "resumed", "boom", "bottom end"}},
          {"off the loop", false, false, {}, {"start", "resumed", "end", "bottom end"}},
      },
      [](const asio::any_io_executor& ex, std::vector<std::string>& log, bool fail) {
        LaunchHere(ex, BottomSteps(log, fail));
      });
}

}  // namespace
}  // namespace platform::http::internal

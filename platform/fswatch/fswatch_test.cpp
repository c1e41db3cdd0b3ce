#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/core/files.h"

namespace platform::fswatch {
namespace {

using namespace std::chrono_literals;
using core::CancelFunc;
using core::Context;

struct WatchedDir {
  core::TempDir dir;
  Watcher watcher;
};

WatchedDir Watch() {
  auto dir = core::TempDir::Create("ombrix-fswatch-test-");
  EXPECT_TRUE(dir) << dir.error().What();
  auto w = Watcher::Create();
  EXPECT_TRUE(w) << w.error().What();
  auto added = w->Add(dir->Path().string());
  EXPECT_TRUE(added) << added.error().What();
  return WatchedDir{std::move(*dir), std::move(*w)};
}

// A blocked Next sleeps until an event or its context's end, however the context ends: each case
// would block for ever if the end did not wake it.
TEST(WatcherTest, NextEndsWithItsContext) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> make;
    std::chrono::milliseconds cancel_after;  // negative: not cancelled by the test
  };
  const Case cases[] = {
      {"cancelled before the call", [] { return core::WithCancel(Context::Background()); }, 0ms},
      {"cancelled while blocked", [] { return core::WithCancel(Context::Background()); }, 50ms},
      {"deadline while blocked", [] { return core::WithTimeout(Context::Background(), 50ms); }, -1ms},
      {"parent cancelled while blocked",
       [] {
         auto [parent, cancel] = core::WithCancel(Context::Background());
         return std::pair(core::WithCancel(parent).first, cancel);
       },
       50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Watch();
    auto [ctx, cancel] = c.make();
    if (c.cancel_after == 0ms) cancel();
    std::jthread canceller;
    if (c.cancel_after > 0ms) {
      canceller = std::jthread([after = c.cancel_after, cancel] {
        std::this_thread::sleep_for(after);
        cancel();
      });
    }
    EXPECT_FALSE(w.watcher.Next(ctx).has_value());
    cancel();
  }
}

// The wake-up of a cancelled Next does not end a later one with a live context, nor hide its
// events.
TEST(WatcherTest, EventsAfterACancelledNext) {
  auto w = Watch();
  {
    auto [ctx, cancel] = core::WithCancel(Context::Background());
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    ASSERT_FALSE(w.watcher.Next(ctx).has_value());
  }
  auto [live, cancel] = core::WithCancel(Context::Background());
  const auto file = w.dir.Path() / "changed.yaml";
  std::ofstream(file) << "x";
  auto events = w.watcher.Next(live);
  ASSERT_TRUE(events.has_value());
  ASSERT_TRUE(*events) << (*events).error().What();
  ASSERT_FALSE((**events).empty());
  EXPECT_EQ((**events).front().path, file.string());
  cancel();
}

}  // namespace
}  // namespace platform::fswatch

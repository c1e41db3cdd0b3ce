#include "engine/cmd/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace engine::cmd {
namespace {

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  auto ctx = ContextWithSignal(platform::core::Context::Background());
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  // The process is still here after more signals of either kind.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  SUCCEED();
}

}  // namespace
}  // namespace engine::cmd

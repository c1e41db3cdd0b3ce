#include "platform/core/process_testing.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::core::testing {
namespace {

// Tests that run at once draw ports from one range; a port handed out must not be handed out
// again while its lease lasts, by this process or another, nor a port that a test holds.
TEST(FreeLoopbackPort, HandsOutAPortOnceWhileLeased) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 200; ++i) {
      const uint16_t port = FreeLoopbackPort(type);
      ASSERT_NE(port, 0);
      EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
      EXPECT_FALSE(LoopbackPortLeases::TryTake(type, port)) << "port " << port << " is leased";
    }
  }
}

TEST(FreeLoopbackPort, NoPickTakesAHeldPort) {
  // An ephemeral port: no pick draws from that range, so no lease of one can be there yet.
  auto s = BindLoopback();
  ASSERT_GE(s.fd, 0);
  ::close(s.fd);
  LoopbackPortLeases::Hold(SOCK_STREAM, s.port);
  EXPECT_FALSE(LoopbackPortLeases::TryTake(SOCK_STREAM, s.port));
}

}  // namespace
}  // namespace platform::core::testing

#include "engine/pkg/server/chan.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace engine::server {
namespace {

using namespace std::chrono_literals;

// A send without room (capacity 0) waits for a receiver; when it gives up first, its item must
// not be received later: the sender reported it as not sent.
TEST(ChanTest, ARendezvousSendThatGivesUpDeliversNothing) {
  struct Case {
    const char* name;
    std::function<void(Chan<int>&, const platform::core::CancelFunc&)> giveUp;
    bool closes;  // after giving up the queue is closed, else a second item follows
  } cases[] = {
      {"its context ends", [](Chan<int>&, const platform::core::CancelFunc& cancel) { cancel(); }, false},
      {"the queue closes", [](Chan<int>& q, const platform::core::CancelFunc&) { q.Close(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> q(0);
    auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
    bool sent = true;
    std::thread sender([&, ctx = ctx] { sent = q.Send(1, ctx); });
    std::this_thread::sleep_for(50ms);  // the send is waiting for a receiver
    c.giveUp(q, cancel);
    sender.join();
    EXPECT_FALSE(sent);

    std::thread next;
    if (!c.closes) next = std::thread([&] { EXPECT_TRUE(q.Send(2)); });
    auto got = q.Receive();
    if (next.joinable()) next.join();
    EXPECT_EQ(got, c.closes ? std::nullopt : std::optional<int>(2));
  }
}

TEST(ChanTest, ARendezvousSendReturnsOnceTaken) {
  Chan<int> q(0);
  std::optional<int> got;
  std::thread receiver([&] { got = q.Receive(); });
  EXPECT_TRUE(q.Send(7));
  receiver.join();
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace engine::server

#include "platform/ttlmap/ttlmap.h"

#include <gtest/gtest.h>

namespace platform::ttlmap {
namespace {

struct FakeSeconds {
  int64_t now = 1'700'000'000;
  UnixClock Fn() {
    return [this] { return now; };
  }
};

TEST(TtlMapTest, EntriesExpireAtTheirSecond) {
  FakeSeconds clock;
  TtlMap<int> m(10, clock.Fn());
  m.Set("a", 1, 2);
  ASSERT_TRUE(m.Get("a"));
  EXPECT_EQ(m.Get("a")->value, 1);
  EXPECT_EQ(m.Get("a")->expires, clock.now + 2);
  clock.now += 1;
  EXPECT_TRUE(m.Get("a"));  // a lookup does not extend the life
  clock.now += 1;
  EXPECT_FALSE(m.Get("a"));
  EXPECT_EQ(m.Len(), 0u);  // the expired entry was deleted by the lookup
}

TEST(TtlMapTest, StoringAgainReplacesValueAndExpiry) {
  FakeSeconds clock;
  TtlMap<int> m(10, clock.Fn());
  m.Set("a", 1, 1);
  m.Set("a", 2, 5);
  clock.now += 3;
  ASSERT_TRUE(m.Get("a"));
  EXPECT_EQ(m.Get("a")->value, 2);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(TtlMapTest, AFullMapDropsTheEarliestExpiry) {
  FakeSeconds clock;
  TtlMap<int> m(3, clock.Fn());
  m.Set("a", 1, 30);
  m.Set("b", 2, 10);
  m.Set("c", 3, 20);
  m.Set("d", 4, 40);  // b goes
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_FALSE(m.Get("b"));
  EXPECT_TRUE(m.Get("a"));
  EXPECT_TRUE(m.Get("c"));
  EXPECT_TRUE(m.Get("d"));
  m.Set("c", 5, 50);  // replacing an existing key drops nothing
  EXPECT_EQ(m.Len(), 3u);
  m.Set("e", 6, 50);  // a (30) is now the earliest
  EXPECT_FALSE(m.Get("a"));
  EXPECT_TRUE(m.Get("c"));
}

}  // namespace
}  // namespace platform::ttlmap

#include "platform/core/copy_into.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace platform::core {
namespace {

// Texts on both sides of a string's own room (15 bytes) and of its first growths (30, 60),
// into strings whose room is of each kind: GCC 12 passes the writer the grown capacity, not
// the size asked for, so a copy that wrote what it was given came out as long as the room.
TEST(CopyInto, EveryLengthIntoEveryRoom) {
  const std::size_t lengths[] = {0, 1, 14, 15, 16, 29, 30, 31, 59, 60, 61, 100};
  for (std::size_t had : lengths) {
    for (std::size_t n : lengths) {
      std::string to(had, 'o');
      std::string text(n, ' ');
      for (std::size_t i = 0; i < n; ++i) text[i] = char('a' + i % 26);
      CopyInto(to, text);
      EXPECT_EQ(to, text) << had << " <- " << n;
      EXPECT_EQ(to.size(), n) << had << " <- " << n;
      EXPECT_EQ(to.c_str()[n], '\0') << had << " <- " << n;
    }
  }
}

// A text that lies in the string itself (a part of it made the whole): its start, its end
// (overlapping where it is copied to), all of it, none of it.
TEST(CopyInto, TextWithinTheString) {
  struct Case {
    std::string had;
    std::size_t from, n;
  };
  const Case cases[] = {
      {"abcdef", 0, 3},
      {"abcdef", 1, 5},
      {"abcdef", 0, 6},
      {"abcdef", 6, 0},
      {std::string(40, 'q') + "a long enough tail", 3, 55},
  };
  for (const auto& c : cases) {
    std::string to = c.had;
    const std::string want = c.had.substr(c.from, c.n);
    CopyInto(to, std::string_view(to).substr(c.from, c.n));
    EXPECT_EQ(to, want) << c.had << " " << c.from << " " << c.n;
  }
}

// Every length CopyShort takes, from and to every place of a buffer: as memcpy copies, and
// nothing around the copy touched.
TEST(CopyShort, AsMemcpyAtEveryPlace) {
  constexpr std::size_t kRoom = kCopyShortMax + 40;
  char from[kRoom];
  for (std::size_t i = 0; i < kRoom; ++i) from[i] = char('!' + i % 90);
  for (std::size_t n = 0; n <= kCopyShortMax; ++n) {
    for (std::size_t at = 0; at + n <= kRoom; ++at) {
      char got[kRoom], want[kRoom];
      std::memset(got, '.', kRoom);
      std::memset(want, '.', kRoom);
      CopyShort(got + (kRoom - n - at), from + at, n);
      std::memcpy(want + (kRoom - n - at), from + at, n);
      ASSERT_EQ(std::string_view(got, kRoom), std::string_view(want, kRoom)) << n << " bytes from " << at;
    }
  }
}

}  // namespace
}  // namespace platform::core

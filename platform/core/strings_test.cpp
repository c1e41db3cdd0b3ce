#include "platform/core/strings.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(Strings, ToLowerAndTrimSpace) {
  EXPECT_EQ(ToLower("Example.COM:8080"), "example.com:8080");
  EXPECT_EQ(ToLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // only ASCII letters change
  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" \t\n\v\f\r", ""},
                                         {"a", "a"},
                                         {"  a b \n", "a b"},
                                         {"\va\f", "a"},
                                         {"a\xC2\xA0", "a\xC2\xA0"},
                                         {"a ", "a"},
                                         {"\ra", "a"},
                                         {"!~\x7F", "!~\x7F"},
                                         {"\x80 \x1F", "\x80 \x1F"}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

// Every length up to three words, each with a capital letter at each place, among the bytes
// on both sides of 'A' and 'Z' and their copies with bit 7 set, which stay as they are.
TEST(Strings, ToLowerAtEveryLengthAndPlace) {
  const std::string edges = "@[`{\xC1\xDA\x80\xFF";
  for (std::size_t n = 1; n <= 24; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string in, want;
      for (std::size_t i = 0; i < n; ++i) {
        const char other = edges[i % edges.size()];
        in += i == at ? char('A' + i % 26) : other;
        want += i == at ? char('a' + i % 26) : other;
      }
      in[n - 1] = 'Z';
      want[n - 1] = 'z';
      EXPECT_EQ(ToLower(in), want) << n << " " << at;
    }
  }
}

TEST(Strings, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"", {""}},
                                         {"a", {"a"}},
                                         {"a,b", {"a", "b"}},
                                         {"a,,b", {"a", "", "b"}},
                                         {",a,", {"", "a", ""}},
                                         {" a , b ", {" a ", " b "}}}) {
    EXPECT_EQ(Split(c.in, ','), c.want) << c.in;
  }
}

}  // namespace
}  // namespace platform::core

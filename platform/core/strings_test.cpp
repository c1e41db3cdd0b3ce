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

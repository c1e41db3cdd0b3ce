/*
 * Runs Quote over a table of inputs and compares each whole result, quotes included, with the text
 * expected.
 */
#include "platform/core/quote.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    // Views, so that a case can hold a NUL byte by giving its length.
    std::string_view in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {"LatencyAtQuantileMS(50.0) > 100", R"("LatencyAtQuantileMS(50.0) > 100")"},
           {"a \"b\"\\", R"("a \"b\"\\")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
           {"h\u00e9 \u2028", "\"h\u00e9 \u2028\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace platform::core

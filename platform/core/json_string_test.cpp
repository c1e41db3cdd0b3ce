/*
 * Runs a table of inputs through AppendJSONString, with and without HTML escaping.
 */
#include "platform/core/json_string.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(AppendJSONString, Escapes) {
  struct Case {
    std::string_view in;
    bool html;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", false, R"("plain")"},
           {"", false, R"("")"},
           {"q\"b\\s", false, R"("q\"b\\s")"},
           {"a\nb\rc\td", false, R"("a\nb\rc\td")"},
           {std::string_view("\x01\x1f", 2), false, R"("\u0001\u001f")"},
           {"<a & b>", false, R"("<a & b>")"},
           {"<a & b>", true, R"("\u003ca \u0026 b\u003e")"},
           {"x\u2028y\u2029z", false, "\"x\u2028y\u2029z\""},
           {"x\u2028y\u2029z", true, R"("x\u2028y\u2029z")"},
           {"\xE2\x80", true, "\"\xE2\x80\""},  // a cut separator stays as it is
           {"h\u00e9", true, "\"h\u00e9\""},
       }) {
    // Starts with text in place, to show that the function appends and does not overwrite.
    std::string out = "pre:";
    AppendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, "pre:" + std::string(c.want)) << c.in << " html=" << c.html;
  }
}

}  // namespace
}  // namespace platform::core

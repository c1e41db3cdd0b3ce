/*
 * Builds a JSON string literal byte by byte at the end of the caller's string, keeping what is
 * already there.
 */
#include "platform/core/json_string.h"

#include <fmt/format.h>

#include <iterator>

namespace platform::core {

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (escape_html && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The separator is three bytes long: this skips two and the loop's own step the third.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace platform::core

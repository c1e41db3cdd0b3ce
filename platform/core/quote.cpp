/*
 * Quotes text with backslash escapes and, separately, maps the letter after a backslash to its
 * character. UnescapeLetter handles single letters only, so the \x form that Quote writes gets
 * none from it.
 */
#include "platform/core/quote.h"

#include <fmt/format.h>

#include <iterator>

namespace platform::core {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Taken as unsigned so that bytes from 0x80 up, such as those of UTF-8, are copied and not
  // mistaken for control bytes.
  for (unsigned char c : text) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Control bytes without a letter of their own: 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<char> UnescapeLetter(char letter, EscapeSet set) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '\\':
      return '\\';
    case '"':
      return '"';
    case 'a':
      // \a and \v belong to kGo alone and \/ to kJSON alone; the letters above hold in either set.
      return set == EscapeSet::kGo ? std::optional<char>('\a') : std::nullopt;
    case 'v':
      return set == EscapeSet::kGo ? std::optional<char>('\v') : std::nullopt;
    case '/':
      return set == EscapeSet::kJSON ? std::optional<char>('/') : std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace platform::core

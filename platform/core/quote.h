// A text in double quotes with backslash escapes, the form Go's %q prints, for error messages
// and events that must show a value exactly (an empty one, one with blanks or quotes).
//
//   core::Quote("a \"b\"\n");  // "\"a \\\"b\\\"\\n\""
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::core {

// '"' and '\\' escaped, the control characters with a name as \a \b \f \n \r \t \v, other
// control characters and DEL as \xXX; every other byte (UTF-8 included) unchanged.
std::string Quote(std::string_view text);

// The escape sets of the text readers: Go's string literals (\a \b \f \n \r \t \v \\ \")
// and JSON strings (\" \\ \/ \b \f \n \r \t).
enum class EscapeSet { kGo, kJSON };
// The byte that a one-letter escape (the letter after the backslash) stands for in `set`, or
// none when the letter starts a longer escape (\x, \u, octal) or none at all.
std::optional<char> UnescapeLetter(char letter, EscapeSet set);

}  // namespace platform::core

// A text in double quotes with backslash escapes, the form Go's %q prints, for error messages
// and events that must show a value exactly (an empty one, one with blanks or quotes).
//
//   core::Quote("a \"b\"\n");  // "\"a \\\"b\\\"\\n\""
#pragma once

#include <string>
#include <string_view>

namespace platform::core {

// '"' and '\\' escaped, the control characters with a name as \a \b \f \n \r \t \v, other
// control characters and DEL as \xXX; every other byte (UTF-8 included) unchanged.
std::string Quote(std::string_view text);

}  // namespace platform::core

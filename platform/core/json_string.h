// A string as a JSON string literal, quotes included, for writers that build JSON by hand (log
// lines, access-log entries).
//
//   std::string out;
//   core::AppendJSONString(out, "a\"b<c>", /*escape_html=*/true);  // "a\"b\u003cc\u003e"
#pragma once

#include <string>
#include <string_view>

namespace platform::core {

// Appends `s` quoted: '"', '\\' and control characters escaped (\n, \r, \t by name, the rest as
// \u00XX). With `escape_html`, also '<', '>', '&' and the line and paragraph separators U+2028
// and U+2029 as \uXXXX, so that the text can stand inside HTML and JavaScript. Other bytes are
// copied unchanged.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

}  // namespace platform::core

// UTF-8 encoding of one code point, for the text readers that decode \u escapes.
//
//   core::AppendUTF8(out, 0x20AC);  // appends "\xE2\x82\xAC" (the euro sign)
#pragma once

#include <cstdint>
#include <string>

namespace platform::core {

// Appends the one to four bytes of `cp` (at most 0x10FFFF; the caller checks the range and
// what it does with surrogates).
void AppendUTF8(std::string& out, std::uint32_t cp);

}  // namespace platform::core

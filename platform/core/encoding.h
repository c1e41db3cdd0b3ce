// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) and lower-case hexadecimal,
// both strict on decoding: any character outside the alphabet, bad padding or an odd length
// fails with a message naming the offending input byte.
//
//   std::string text = Base64Encode("token");
//   auto raw = Base64Decode(text);   // "token"
//   auto bin = HexDecode("0aFF");    // "\x0a\xff"
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::core {

std::string Base64Encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding, as JWS, ACME and tokens write it
// (RFC 4648 section 5); each reader keeps its own strictness.
std::string Base64URLEncode(std::string_view bytes);
// Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; fails on any other character ("encoding/hex: invalid
// byte: U+0067 'g'") or an odd length ("encoding/hex: odd length hex string").
Result<std::string> HexDecode(std::string_view text);

}  // namespace platform::core

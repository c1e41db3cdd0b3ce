// Small helpers shared by the basic and digest authenticators: MD5 hex digests, random keys and
// the parsing of authentication header lists.
//
//   H("user:realm:pass");                       // 32 lower-case hexadecimal characters
//   DigestAuthParams("Digest username=\"a\"");  // {{"username", "a"}}
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lib::auth {

// Raised by RandomKey when the system's random source fails. It is the one failure of this
// library that is not a mismatch; the engine's recovery handler turns it into a 500.
class RandomSourceError : public std::runtime_error {
 public:
  RandomSourceError() : std::runtime_error("rand.Read() failed") {}
};

// 12 bytes from the system's cryptographic random source in standard base64 (16 characters).
std::string RandomKey();

// The lower-case hexadecimal MD5 of `text` (32 characters).
std::string H(std::string_view text);

// Standard base64 of bytes, and its inverse (none for text that is not standard base64).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Splits a header list at commas outside double quotes; quoted backslash escapes are resolved.
std::vector<std::string> ParseList(std::string_view value);

// key=value pairs of a header list; quoted values lose their quotes; later keys win.
std::map<std::string, std::string> ParsePairs(std::string_view value);

// The parameters of a "Digest ..." header value, or none for any other scheme word.
std::optional<std::map<std::string, std::string>> DigestAuthParams(std::string_view value);

}  // namespace lib::auth

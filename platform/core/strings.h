// ASCII text helpers for protocol and configuration texts (host names, header values, keys):
// the C locale's view of case and white space, never the user's.
//
//   core::ToLower("Example.COM");  // "example.com"
//   core::TrimSpace("  a b \n");   // "a b"
//   core::Split("a,,b", ',');       // {"a", "", "b"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::core {

// `s` with 'A'-'Z' lowered; other bytes unchanged.
std::string ToLower(std::string_view s);

// `s` without leading and trailing ' ', '\t', '\n', '\v', '\f', '\r'.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between the `sep` bytes, empty ones included, as Go's strings.Split: an
// empty `s` gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace platform::core

#include "platform/core/strings.h"

#include <cstdint>
#include <cstring>

namespace platform::core {

namespace {

// The eight bytes of `w` with 'A'-'Z' lowered: per byte, bit 7 of (low 7 bits + 0x3f) says
// ">= 'A'", of (low 7 bits + 0x25) "> 'Z'"; no sum carries into the next byte, and a byte
// with bit 7 set is no letter.
std::uint64_t LowerWord(std::uint64_t w) noexcept {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kHigh = 0x8080808080808080ull;
  const std::uint64_t low7 = w & kLow7;
  const std::uint64_t upper = (low7 + 0x3f3f3f3f3f3f3f3full) & ~(low7 + 0x2525252525252525ull) & ~w & kHigh;
  return w | (upper >> 2);
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  char* p = out.data();
  const std::size_t n = out.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
    return out;
  }
  // Eight bytes at a time (a host is lowered on every request), the last eight again where
  // they overlap the word before: lowering twice changes nothing.
  auto lower_at = [p](std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    w = LowerWord(w);
    std::memcpy(p + i, &w, sizeof w);
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) lower_at(i);
  if (n % 8 != 0) lower_at(n - 8);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts have nothing to trim, and a byte above ' ' is no white space.
  if (!s.empty() && static_cast<unsigned char>(s.front()) > ' ' && static_cast<unsigned char>(s.back()) > ' ') {
    return s;
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto at = s.find(sep);
    pieces.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

}  // namespace platform::core

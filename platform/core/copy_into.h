// CopyInto: makes a string a copy of a text in the string's own room, for the strings a
// request path fills anew on every request (the request line's texts, the URL's path and
// query), whose room stays from one request to the next.
//
//   core::CopyInto(req.method, line.substr(0, sp));
//   core::CopyShort(room, text.data(), text.size());  // text.size() <= kCopyShortMax
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::core {

// The longest text CopyShort copies.
inline constexpr std::size_t kCopyShortMax = 48;

// Copies the `n` bytes at `from` to `to` (n <= kCopyShortMax, the two apart, as with memcpy)
// in two or three moves of one fixed size that may overlap, without a call: a request's short
// texts (field values, addresses) would each pay a call and memcpy's own choice of method.
inline void CopyShort(char* to, const char* from, std::size_t n) noexcept {
  struct Bytes16 {
    char b[16];
  };
  auto move = [&]<typename Word>(Word, std::size_t at) { std::memcpy(to + at, from + at, sizeof(Word)); };
  if (n >= 16) {
    move(Bytes16{}, 0);
    if (n > 32) move(Bytes16{}, 16);
    move(Bytes16{}, n - 16);
  } else if (n >= 8) {
    move(std::uint64_t{}, 0);
    move(std::uint64_t{}, n - 8);
  } else if (n >= 4) {
    move(std::uint32_t{}, 0);
    move(std::uint32_t{}, n - 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Makes `to` a copy of `from`: written in the string's room (grown when short), where assign
// is a call that also serves a text within the string, some 45 instructions beyond the copy.
// A text within `to` is never longer than the room it lies in, which then does not move; it
// may overlap what it is copied to (memmove). The size the writer is given is not used: GCC
// 12's library passes the grown capacity there when the string grows.
inline void CopyInto(std::string& to, std::string_view from) {
  to.resize_and_overwrite(from.size(), [from](char* p, std::size_t) {
    if (!from.empty()) std::memmove(p, from.data(), from.size());
    return from.size();
  });
}

}  // namespace platform::core

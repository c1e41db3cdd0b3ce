// CopyInto: makes a string a copy of a text in the string's own room, for the strings a
// request path fills anew on every request (the request line's texts, the URL's path and
// query), whose room stays from one request to the next.
//
//   core::CopyInto(req.method, line.substr(0, sp));
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace platform::core {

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

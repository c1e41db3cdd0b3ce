/*
 * Reduces a key to canonical path form in one pass, so "//a///b/" becomes "a/b" and "/" becomes
 * empty.
 */
#include "platform/kvstore/store.h"

namespace platform::kvstore {

std::string NormalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace platform::kvstore

#include "engine/pkg/provider/normalize.h"

#include <cstdint>
#include <locale>
#include <optional>

namespace engine::provider {

namespace {

// The classification table of the C.UTF-8 locale knows every Unicode letter and digit; it is
// a local object, so the process's global locale is left alone.
const std::ctype<wchar_t>* unicodeClassifier() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

bool isLetterOrDigit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  if (const auto* facet = unicodeClassifier()) {
    return facet->is(std::ctype_base::alnum, static_cast<wchar_t>(cp));
  }
  // Without the table, keep every non-ASCII character rather than cut names apart.
  return true;
}

// Decodes the UTF-8 sequence at `pos`; an invalid byte is one character of its own that is
// neither letter nor digit.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + len > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string Normalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool pending_separator = false;
  for (std::size_t pos = 0; pos < name.size();) {
    auto [cp, len] = decodeUTF8(name, pos);
    if (cp != 0xFFFD && isLetterOrDigit(cp)) {
      if (pending_separator && !out.empty()) out.push_back('-');
      pending_separator = false;
      out.append(name.substr(pos, len));
    } else {
      pending_separator = true;
    }
    pos += len;
  }
  return out;
}

}  // namespace engine::provider

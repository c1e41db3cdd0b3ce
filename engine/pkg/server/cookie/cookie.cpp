/*
 * Builds the names and header text of sticky-session cookies. GetName cleans a configured name
 * through sanitizeName or, without one, lets GenerateName derive a short name from a hash of the
 * service name. Cookie::String then joins its fields as they stand, without cleaning the name
 * again. No state is kept between calls.
 */
#include "engine/pkg/server/cookie/cookie.h"

#include <openssl/evp.h>

#include <array>

#include "engine/pkg/log/log.h"

namespace engine::server::cookie {
namespace {

constexpr std::string_view kCookieNamePrefix = "_DROVANE_BACKEND_";

bool IsCookieNameChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  uint32_t min;
  // C0 and C1 could only start overlong forms and bytes above F4 only values past 10FFFF, so
  // neither is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The mask keeps the payload bits of the first byte: 5, 4 or 3 for a length of 2, 3 or 4. For E2
  // 82 AC that leaves 2, then 0x82, then 0x20AC, with n = 3.
  uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects values that a shorter sequence could hold, as E0 80 80 does, and the surrogate range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool NeedsQuotes(std::string_view value) { return value.find_first_of(" ,") != std::string_view::npos; }

}  // namespace

std::string GetName(std::string_view cookieName, std::string_view backendName) {
  if (!cookieName.empty()) return sanitizeName(cookieName);
  return GenerateName(backendName);
}

std::string GenerateName(std::string_view backendName) {
  std::string data(kCookieNamePrefix);
  data.append(backendName);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) {
    log::Errorf("Fail to create cookie name: {}", "SHA-1 digest failed");
    return "_";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "_";
  // Five digits take two and a half bytes, so the size is tested again between the two halves: a
  // digest starting fa 9b a gives "_fa9ba".
  for (unsigned int i = 0; i < len && out.size() < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    if (out.size() < 6) out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string sanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(IsCookieNameChar(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(name, i);
    out.push_back('_');
    // An invalid byte advances by one, so that decoding resumes at the very next byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string Cookie::String() const {
  std::string out = name;
  out.push_back('=');
  // Only the value is quoted: a b is written as "a b", with the quotation marks.
  if (NeedsQuotes(value)) {
    out.append("\"").append(value).append("\"");
  } else {
    out.append(value);
  }
  if (!path.empty()) out.append("; Path=").append(path);
  if (httpOnly) out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  switch (sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out.append("; SameSite=Lax");
      break;
    case SameSite::kStrict:
      out.append("; SameSite=Strict");
      break;
    case SameSite::kNone:
      out.append("; SameSite=None");
      break;
  }
  return out;
}

}  // namespace engine::server::cookie

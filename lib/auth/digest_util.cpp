/*
 * Turns bytes into hexadecimal or base64 text and takes authentication headers apart. Header
 * parsing runs in layers: the scheme word is checked, the rest is split into elements at unquoted
 * commas, and each element is split into key and value. Malformed list text never fails but yields
 * odd entries, whereas bad base64 and a foreign scheme word give nullopt. Nothing here keeps state
 * between calls.
 */
#include "lib/auth/digest_util.h"

#include <openssl/rand.h>

#include <array>

#include "lib/auth/hash.h"
#include "platform/core/strings.h"

namespace lib::auth {
namespace {

// The position of a character is its 6-bit value; encoding indexes this text and decoding searches
// it, so the order matters.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for characters outside the alphabet, including "=", which is how misplaced padding gets
// refused.
int Base64Value(char c) {
  auto pos = kBase64.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

// 12 bytes are four whole groups of three, so the key has 16 characters and no padding.
std::string RandomKey() {
  std::array<unsigned char, 12> bytes{};
  // RAND_bytes fills the whole buffer or fails.
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw RandomSourceError();
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string H(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  auto digest = internal::Md5().Add(text).Finish();
  std::string out;
  out.reserve(32);
  // The high half comes first and a leading zero is kept: 0x0a becomes "0a".
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text passes this test and decodes to empty bytes, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group; elsewhere "=" falls through
      // and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // Each padding character takes away one byte: "YQ==" has two, so only "a" is written.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::vector<std::string> ParseList(std::string_view value) {
  std::vector<std::string> list;
  std::string cur;
  bool escaped = false;
  bool quoted = false;
  for (char c : value) {
    // The character after a quoted backslash is taken literally, so an escaped quote does not end
    // the quoted part. Outside quotes a backslash is ordinary text.
    if (escaped) {
      cur.push_back(c);
      escaped = false;
    } else if (quoted) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
        cur.push_back(c);
      } else {
        cur.push_back(c);
      }
    } else if (c == ',') {
      list.emplace_back(platform::core::TrimSpace(cur));
      cur.clear();
    } else {
      if (c == '"') quoted = true;
      cur.push_back(c);
    }
  }
  // An unclosed quote runs to the end of the text, and what it collected, commas included, becomes
  // the last element.
  if (!cur.empty()) list.emplace_back(platform::core::TrimSpace(cur));
  return list;
}

std::map<std::string, std::string> ParsePairs(std::string_view value) {
  std::map<std::string, std::string> pairs;
  for (const std::string& element : ParseList(value)) {
    std::string_view item = platform::core::TrimSpace(element);
    // Only the first "=" separates, so a value such as base64 text may contain more of them.
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs[std::string(item)] = "";
      continue;
    }
    std::string_view key = item.substr(0, eq);
    std::string_view v = item.substr(eq + 1);
    // A lone double quote is left as it is: it does not both begin and end a quoted value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    pairs[std::string(key)] = std::string(v);
  }
  return pairs;
}

std::optional<std::map<std::string, std::string>> DigestAuthParams(std::string_view value) {
  auto blank = value.find(' ');
  if (blank == std::string_view::npos || value.substr(0, blank) != "Digest") return std::nullopt;
  return ParsePairs(value.substr(blank + 1));
}

}  // namespace lib::auth

/*
 * Converts byte strings to and from base64 and hexadecimal text. Both base64 encoders share one
 * routine and differ in alphabet and padding, while the decoder looks symbols up in a table built
 * at compile time from the standard alphabet. Decoders return either the complete output or an
 * error for the first problem met, never partial output. No function keeps state between calls,
 * and empty input gives an empty string.
 */
#include "platform/core/encoding.h"

#include <array>

namespace platform::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet. Unused entries hold -1 because 0 is a real value, that of 'A'. The URL
// alphabet's '-' and '_' stay at -1, so Base64Decode rejects them.
constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 4 input bytes reserve 8. Without padding
  // this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = unsigned(static_cast<unsigned char>(in[i])) << 16 |
                 unsigned(static_cast<unsigned char>(in[i + 1])) << 8 | unsigned(static_cast<unsigned char>(in[i + 2]));
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain, and the missing low bits count as zero. The single byte "M" (77)
  // gives indices 19 and 16, so "TQ", then "==" when padding.
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in) { return Encode(in, kAlphabet, true); }

std::string Base64URLEncode(std::string_view in) { return Encode(in, kURLAlphabet, false); }

// Padding is required: "TQ" fails at byte 2, where the first "=" is due.
Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::size_t i = 0;
  while (i < in.size()) {
    int vals[4];
    int have = 0;
    std::size_t start = i;
    for (; have < 4 && i < in.size(); ++have, ++i) {
      char c = in[i];
      if (c == '=') break;
      int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return Failf("illegal base64 data at input byte {}", i);
      vals[have] = v;
    }
    if (have == 4) {
      // The shifts and masks keep each result within 8 bits.
      out += char(vals[0] << 2 | vals[1] >> 4);
      out += char((vals[1] & 15) << 4 | vals[2] >> 2);
      out += char((vals[2] & 3) << 6 | vals[3]);
      continue;
    }
    // A short final quantum: two or three symbols, padded to four with "=", then the end.
    if (have < 2) return Failf("illegal base64 data at input byte {}", have == 0 ? start : i);
    std::size_t pads = 4 - std::size_t(have);
    for (std::size_t p = 0; p < pads; ++p) {
      if (i + p >= in.size() || in[i + p] != '=') return Failf("illegal base64 data at input byte {}", i + p);
    }
    // Padding must end the input, so "TQ==TQ==" fails at byte 4.
    if (i + pads != in.size()) return Failf("illegal base64 data at input byte {}", i + pads);
    out += char(vals[0] << 2 | vals[1] >> 4);
    if (have == 3) out += char((vals[1] & 15) << 4 | vals[2] >> 2);
    break;
  }
  return out;
}

std::string HexEncode(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 2);
  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    int hi = HexValue(in[i]);
    int lo = HexValue(in[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? in[i] : in[i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X} {:?}", unsigned(static_cast<unsigned char>(bad)), bad);
    }
    out += char(hi << 4 | lo);
  }
  // Whole pairs are checked first, so a bad digit is reported in preference to the odd length:
  // "abz" names 'z', "abc" the length.
  if (in.size() % 2 != 0) {
    if (HexValue(in.back()) < 0) {
      char bad = in.back();
      return Failf("encoding/hex: invalid byte: U+{:04X} {:?}", unsigned(static_cast<unsigned char>(bad)), bad);
    }
    return Failf("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace platform::core

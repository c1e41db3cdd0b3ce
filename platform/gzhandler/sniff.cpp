/*
 * Guesses a content type from the first bytes of a body. DetectContentType tries its tests in a
 * fixed order, HTML tags, masked patterns, exact prefixes and then RIFF containers, and the first
 * match wins. When none matches, control bytes decide between binary and plain text, so every
 * input gets an answer. The returned views point to string literals and stay valid after data is
 * gone.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "platform/gzhandler/gzhandler.h"

namespace platform::gzhandler {
namespace {

// A zero byte beyond the first 512 bytes does not turn text into binary, since nothing past them
// is looked at.
constexpr std::size_t kSniffLen = 512;

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML tag at the start (after white space), case-insensitive, ending in space or '>'.
bool HtmlSig(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator that has to follow the tag.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[k]);
    // Only the data is folded to upper case, so letters in sig have to be upper case already.
    if (std::isalpha(static_cast<unsigned char>(sig[k]))) c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(sig[k])) return false;
  }
  // Keeps "<body>" from matching "<B": the byte after it is 'o', not a terminator. The later entry
  // "<BODY" matches it.
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

struct Exact {
  std::string_view sig;
  std::string_view ct;
};

// mask and pat have the same length. A zero byte in both accepts whatever the data has there, but
// still counts towards the length the data must have.
struct Masked {
  std::string_view mask, pat;
  bool skip_ws;
  std::string_view ct;
};

bool MaskedMatch(std::string_view data, const Masked& m) {
  if (m.skip_ws) {
    std::size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    if ((data[i] & m.mask[i]) != m.pat[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHtml) {
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  // The sv suffix keeps the zero bytes inside a pattern; converted from a plain literal, the view
  // would end at the first one.
  static const std::array<Masked, 4> kMasked = {{
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
  }};
  for (const auto& m : kMasked) {
    if (MaskedMatch(data, m)) return m.ct;
  }
  static const std::array<Exact, 14> kExact = {{
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"OggS\x00"sv, "application/ogg"},
      {"wOFF"sv, "font/woff"},
  }};
  for (const auto& e : kExact) {
    if (data.starts_with(e.sig)) return e.ct;
  }
  // Bytes 4 to 7 are not compared. The size is checked first because substr(8, 4) throws on fewer
  // than 8 bytes.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF") {
    if (data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
  }
  // As a signed char, a UTF-8 byte such as 0xC3 would be negative and count as a control byte.
  // Empty data passes the loop and is plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::gzhandler

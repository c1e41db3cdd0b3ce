/*
 * Guesses a content type from the first bytes of a body by trying signatures in a fixed order,
 * where the first match wins. DetectContentType cuts the input, makes a second view without
 * leading white space and hands both to Matches, which picks the view each signature calls for.
 * MP4 needs parsing rather than a pattern, so its check stands between the two tables. When
 * nothing matches, control bytes decide between binary and plain text.
 */
#include "platform/http/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::http {
namespace {

using namespace std::string_view_literals;

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML tag at `data` (white space already skipped): its letters in any case, then a space
// or '>'.
bool HTMLMatch(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop: a bare "<b" that ends the input is no
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    auto c = static_cast<unsigned char>(data[k]);
    // Clearing bit 0x20 folds a lower-case letter: 'h' (0x68) becomes 0x48. This happens only
    // where the tag has a capital, so '<', '!' and digits must match exactly.
    if (tag[k] >= 'A' && tag[k] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  const char end = data[tag.size()];
  // "<B" therefore cannot claim "<BODY>": the byte after it is 'O', and the search goes on to the
  // longer tag.
  return end == ' ' || end == '>';
}

// The mask must be at least as long as the pattern, since only the data's length is checked. A
// zero mask byte accepts any data byte if the pattern is zero there too, but the byte must exist:
// "RIFF", any four bytes and "WEBPVP" take 14.
bool MaskedMatch(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MP4Match(std::string_view data) {
  if (data.size() < 12) return false;
  const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The length is big-endian: 00 00 00 18 gives 24. The unsigned cast in `b` stops bytes from 0x80
  // up from sign-extending over the others.
  const std::size_t box = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The whole box must lie within the data, already cut to kSniffLen by the caller; this also
  // keeps the loop below in bounds.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes long but three are compared, so "mp41" and "mp42" both count. A box of
  // 24 has offsets 8, 16 and 20 tried; a box of 8 or less has none.
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, LF, FF, CR and ESC (0x1B) pass as text, and so do bytes from 0x80 up, which keeps UTF-8
// text from counting as binary.
bool HasBinaryByte(std::string_view data) {
  return std::any_of(data.begin(), data.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
}

// One signature: an HTML tag (after white space), a pattern under a mask (after white space
// when `skipWS`), or an exact prefix (a pattern under a mask of all ones).
struct Signature {
  enum Kind { kHTML, kMasked, kExact } kind;
  std::string_view pattern;
  std::string_view mask;
  // Read for kMasked alone: kHTML always skips white space and kExact never does.
  bool skipWS;
  std::string_view type;
};

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// In the order they are tried; the MP4 check comes after the "audio/wave" entry.
constexpr std::array kSignatures = {
    Signature{Signature::kHTML, "<!DOCTYPE HTML", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<HTML", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<HEAD", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<SCRIPT", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<IFRAME", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<H1", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<DIV", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<FONT", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<TABLE", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<A", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<STYLE", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<TITLE", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<B", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<BODY", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<BR", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<P", {}, true, kHTMLType},
    Signature{Signature::kHTML, "<!--", {}, true, kHTMLType},
    Signature{Signature::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    Signature{Signature::kExact, "%PDF-", {}, false, "application/pdf"},
    Signature{Signature::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    Signature{Signature::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    Signature{Signature::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    Signature{Signature::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    Signature{Signature::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    Signature{Signature::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    Signature{Signature::kExact, "BM", {}, false, "image/bmp"},
    Signature{Signature::kExact, "GIF87a", {}, false, "image/gif"},
    Signature{Signature::kExact, "GIF89a", {}, false, "image/gif"},
    Signature{Signature::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    Signature{Signature::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    Signature{Signature::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    Signature{Signature::kExact, ".snd", {}, false, "audio/basic"},
    Signature{Signature::kMasked,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    Signature{Signature::kExact, "ID3", {}, false, "audio/mpeg"},
    Signature{Signature::kExact, "OggS\x00"sv, {}, false, "application/ogg"},
    Signature{Signature::kExact, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    Signature{Signature::kMasked,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    Signature{Signature::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              false, "audio/wave"},
};

// Patterns holding zero bytes need the sv suffix: a plain literal ends at its first zero, and one
// that starts with zero would become empty and match every input.
constexpr std::array kLateSignatures = {
    Signature{Signature::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    Signature{Signature::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    Signature{Signature::kExact, "OTTO", {}, false, "font/otf"},
    Signature{Signature::kExact, "ttcf", {}, false, "font/collection"},
    Signature{Signature::kExact, "wOFF", {}, false, "font/woff"},
    Signature{Signature::kExact, "wOF2", {}, false, "font/woff2"},
    Signature{Signature::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    Signature{Signature::kExact, "PK\x03\x04", {}, false, "application/zip"},
    Signature{Signature::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    Signature{Signature::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    Signature{Signature::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

bool Matches(const Signature& s, std::string_view data, std::string_view trimmed) {
  switch (s.kind) {
    case Signature::kHTML:
      return HTMLMatch(trimmed, s.pattern);
    case Signature::kMasked:
      return MaskedMatch(s.skipWS ? trimmed : data, s.mask, s.pattern);
    case Signature::kExact:
      return data.starts_with(s.pattern);
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  std::size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  const std::string_view trimmed = data.substr(ws);
  for (const auto& s : kSignatures) {
    if (Matches(s, data, trimmed)) return s.type;
  }
  // Takes `data`, not `trimmed`, because the box length is read at offset 0.
  if (MP4Match(data)) return "video/mp4";
  for (const auto& s : kLateSignatures) {
    if (Matches(s, data, trimmed)) return s.type;
  }
  // Empty or all-blank input ends here as plain text.
  return HasBinaryByte(trimmed) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Leaves the header alone when there are no bytes to judge or a type is already set. A non-empty
// Content-Encoding also stops it, since the bytes would show the encoding and not the content: a
// gzip body would be labelled application/x-gzip.
void DetectedContentType(Header& h, std::string_view first) {
  if (first.empty() || h.Has("Content-Type") || h.Has("Transfer-Encoding") || !h.Get("Content-Encoding").empty()) {
    return;
  }
  h.Set("Content-Type", DetectContentType(first));
}

}  // namespace platform::http

// Content sniffing: the media type of a body from its first bytes, in the manner of browsers
// (the signatures of the WHATWG MIME sniffing algorithm, as HTTP servers commonly apply them),
// and the rule by which both HTTP servers give an answer without a Content-Type a detected one.
//
//   DetectContentType("<html><body>");   // "text/html; charset=utf-8"
//   DetectedContentType(w_header, first_body_bytes);   // at the moment the header is sent
//
// A "Content-Type" field with an empty value means "present, no value": no type is detected
// for that answer and the field itself is not sent (the content-type middleware sets it).
#pragma once

#include <string_view>

#include "platform/http/header.h"

namespace platform::http {

// At most this many leading bytes are examined.
inline constexpr std::size_t kSniffLen = 512;

// Never empty: bytes that match no signature are "text/plain; charset=utf-8" when they hold no
// binary control byte, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// Sets the detected type of `first` (the first body bytes) into `h` when the answer has a
// body and names no Content-Type, Transfer-Encoding nor Content-Encoding of its own.
void DetectedContentType(Header& h, std::string_view first);

// True for the field that marks "Content-Type present, no value" (see above).
inline bool IsUnsetContentType(const HeaderField& f) noexcept {
  return f.value.empty() && EqualFold(f.name, "Content-Type");
}

}  // namespace platform::http

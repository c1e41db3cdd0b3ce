// The HTTP/1.1 request parser: the request head (request line and header fields) and the
// chunked transfer coding. Pure functions over bytes, so the fuzzer drives them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/request.h"

namespace platform::http::internal {

// How the request's body is framed and what the connection does after it.
struct RequestFraming {
  bool chunked = false;
  int64_t length = 0;      // with !chunked: the exact body length
  bool keep_alive = true;  // the client allows another request on this connection
  bool expect_continue = false;
  bool upgrade = false;      // "Connection: Upgrade" with an "Upgrade" header
  bool upgrade_h2c = false;  // the upgrade asks for "h2c" and carries HTTP2-Settings
};

// Why a head was refused: the status to answer with and the reason.
struct HeadError {
  int status = 400;
  std::string message;
};

// Where the lines of a head end, as FindHeadEnd found them: the parsers split the head by
// these offsets instead of looking for each line end once more. Kept for heads of up to kMax
// lines; longer ones are split by the parser as before.
struct HeadLines {
  static constexpr std::size_t kMax = 32;
  // The lines after the leading blank ones, the blank line that ends the head included.
  std::size_t count = 0;
  // The offset of the first of them, and of each one's line feed (all of them when count
  // <= kMax), from the start of the buffer searched.
  std::uint32_t start = 0;
  std::uint32_t ends[kMax];

  bool Recorded() const noexcept { return count > 0 && count <= kMax; }
};

// The offset just past the blank line that ends the head in `buf` (CRLF or bare LF line
// ends), or 0 while the head is incomplete. Leading blank lines before a request line are
// part of the head (they are ignored when parsing). `lines`, when given, receives the lines
// found once the end is found: the parsers take them instead of scanning the head again.
std::size_t FindHeadEnd(std::string_view buf, HeadLines* lines = nullptr) noexcept;

// Parses a complete head (as delimited by FindHeadEnd) into `req` (method, request_uri, url,
// proto, header without Host, host, content_length, transfer_encoding, close) and `framing`.
// Returns false and fills `err` when the head is malformed or not supported. `lines` is
// FindHeadEnd's for the head (`head` starting where the buffer it searched starts), or null
// to have the lines found here.
bool ParseRequestHead(std::string_view head, Request& req, RequestFraming& framing, HeadError& err,
                      const HeadLines* lines = nullptr);

// Decodes the chunked transfer coding incrementally, including trailer fields.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(std::size_t max_trailer_bytes = 1 << 20) : max_trailer_bytes_(max_trailer_bytes) {}

  struct Out {
    std::size_t consumed = 0;  // bytes of the input used (framing and data)
    std::string_view data;     // body bytes found: a view into the input, at its end
  };

  // Consumes framing bytes and at most `max` data bytes from `in`. Stops after the first
  // data bytes, at the end of the input, at the end of the body, or on an error.
  Out Feed(std::string_view in, std::size_t max);

  bool Done() const noexcept { return state_ == State::kDone; }
  bool Failed() const noexcept { return state_ == State::kError; }
  const std::string& Err() const noexcept { return error_; }
  const Header& Trailer() const noexcept { return trailer_; }

 private:
  enum class State { kSize, kExt, kSizeLF, kData, kDataCR, kDataLF, kTrailer, kDone, kError };
  bool Fail(std::string message);
  bool TrailerLine(std::string_view line);

  State state_ = State::kSize;
  uint64_t size_ = 0;
  int digits_ = 0;
  uint64_t remaining_ = 0;
  std::string line_;
  std::size_t trailer_bytes_ = 0;
  std::size_t max_trailer_bytes_;
  Header trailer_;
  std::string error_;
};

// Valid characters of a token (methods, header names) and of a header value.
bool IsTokenChar(unsigned char c) noexcept;
bool ValidHeaderValue(std::string_view v) noexcept;
bool ValidHostHeader(std::string_view h) noexcept;

// Appends the line "name: value\r\n" to a head being written. One resize and two copies: both
// heads call it for every field they carry, and piecewise appends of C strings measure each.
inline void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

// Appends the lines "name: value\r\n" of the fields of `header` that `keep(field)` takes to a
// head being written. `out` grows once for all of them, and the texts are copied by their
// in-place room (CopyOut): both heads write every field they carry.
template <typename Keep>
void AppendFieldLines(std::string& out, const Header& header, Keep&& keep) {
  // What the last text's copy may write past the end of its line.
  constexpr std::size_t kSlack = HeaderValue::kInline + 1;
  std::size_t room = kSlack;
  for (const HeaderField& f : header) room += f.name.size() + f.value.size() + 4;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* buf, std::size_t) {
    char* p = buf + at;
    for (const HeaderField& f : header) {
      if (!keep(f)) continue;
      p = f.name.CopyOut(p);
      *p++ = ':';
      *p++ = ' ';
      p = f.value.CopyOut(p);
      *p++ = '\r';
      *p++ = '\n';
    }
    return std::size_t(p - buf);
  });
}

}  // namespace platform::http::internal

namespace platform::http::internal {

// A parsed response head (client side).
struct ResponseHead {
  int status = 0;
  std::string reason;
  int major = 1, minor = 1;
  Header header;
  bool chunked = false;
  int64_t length = -1;  // -1: until the connection closes (when not chunked)
  bool close = false;   // the server closes after this response
};

// Parses a complete response head; `head_request` answers carry no body. `lines` as for
// ParseRequestHead.
bool ParseResponseHead(std::string_view head, bool head_request, ResponseHead& out, std::string& err,
                       const HeadLines* lines = nullptr);

}  // namespace platform::http::internal

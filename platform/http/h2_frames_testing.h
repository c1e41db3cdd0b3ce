// Test helper: HTTP/2 frames built and read byte by byte, for exchanges that a conforming
// client library would refuse to produce.
//
//   std::string out = Frame(kHeaders, kEndHeaders, 1, HeaderBlock({{":method", "GET"}, ...}));
//   H2Reader in;  in.Feed(bytes);  in.Summary();  // "1:status=200 1:body=hello"
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http::testing {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
};
enum FrameFlag : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8 };

inline std::string Uint32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type), char(flags)};
  f += Uint32(stream);
  f += payload;
  return f;
}

// A header block of literal fields without indexing (names and values under 127 octets).
inline std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [name, value] : fields) {
    b += '\0';
    b += char(name.size());
    b += name;
    b += char(value.size());
    b += value;
  }
  return b;
}

// The names of the error codes a test expects.
inline std::string ErrorName(uint32_t code) {
  switch (code) {
    case 0:
      return "NO_ERROR";
    case 1:
      return "PROTOCOL_ERROR";
    case 2:
      return "INTERNAL_ERROR";
    case 3:
      return "FLOW_CONTROL_ERROR";
    case 5:
      return "STREAM_CLOSED";
    case 6:
      return "FRAME_SIZE_ERROR";
    case 8:
      return "CANCEL";
    case 9:
      return "COMPRESSION_ERROR";
    default:
      return std::to_string(code);
  }
}

// Reads what a server sends and sums it up as the events a test compares: "S:status=N" for a
// response head, "S:body=TEXT" once a body ended, "S:rst=CODE", "goaway=CODE" and "closed".
class H2Reader {
 public:
  H2Reader() { nghttp2_hd_inflate_new(&inflater_); }
  ~H2Reader() { nghttp2_hd_inflate_del(inflater_); }
  H2Reader(const H2Reader&) = delete;
  H2Reader& operator=(const H2Reader&) = delete;

  void Feed(std::string_view bytes) {
    pending_ += bytes;
    while (pending_.size() >= 9) {
      std::size_t len =
          std::size_t(uint8_t(pending_[0])) << 16 | std::size_t(uint8_t(pending_[1])) << 8 | uint8_t(pending_[2]);
      if (pending_.size() < 9 + len) break;
      uint8_t type = uint8_t(pending_[3]), flags = uint8_t(pending_[4]);
      uint32_t stream = ReadUint32(pending_.data() + 5) & 0x7fffffff;
      OnFrame(type, flags, stream, std::string_view(pending_).substr(9, len));
      pending_.erase(0, 9 + len);
    }
  }
  void Closed() { Event("closed"); }
  const std::string& Summary() const { return summary_; }

 private:
  static uint32_t ReadUint32(const char* p) {
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
  }
  void Event(const std::string& e) {
    if (!summary_.empty()) summary_ += ' ';
    summary_ += e;
  }
  void OnFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string id = std::to_string(stream);
    switch (type) {
      case kData: {
        if (flags & kPadded && !payload.empty()) {
          std::size_t pad = uint8_t(payload[0]);
          payload = payload.substr(1, payload.size() - 1 - std::min(pad, payload.size() - 1));
        }
        bodies_[stream] += payload;
        if (flags & kEndStream) Event(id + ":body=" + bodies_[stream]);
        break;
      }
      case kHeaders: {
        // Responses from the server carry neither padding nor priority.
        auto* in = reinterpret_cast<const uint8_t*>(payload.data());
        std::size_t left = payload.size();
        for (;;) {
          nghttp2_nv nv;
          int inflate_flags = 0;
          auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
          if (n < 0) {
            Event(id + ":bad-headers");
            return;
          }
          in += n;
          left -= std::size_t(n);
          if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
            std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
            if (name == ":status")
              Event(id + ":status=" + std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
          }
          if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater_);
            break;
          }
          if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
        if (flags & kEndStream) Event(id + ":body=" + bodies_[stream]);
        break;
      }
      case kRstStream:
        if (payload.size() == 4) Event(id + ":rst=" + ErrorName(ReadUint32(payload.data())));
        break;
      case kGoAway:
        if (payload.size() >= 8) Event("goaway=" + ErrorName(ReadUint32(payload.data() + 4)));
        break;
      default:
        break;  // SETTINGS, PING, WINDOW_UPDATE: bookkeeping a test does not compare
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
  std::map<uint32_t, std::string> bodies_;
  std::string summary_;
};

}  // namespace platform::http::testing

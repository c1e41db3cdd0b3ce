// PROXY protocol (versions 1 and 2): the header a load balancer in front of us puts at the
// start of a TCP stream to tell the real client and destination addresses.
//
//   ParseResult r = Parse(bytes_read_so_far);
//   if (r.status == ParseStatus::kNeedMore) read more; else use r.header / r.error;
//
//   auto conn = co_await ReadHeader(std::move(tcp), policy);  // strips the header, sets addresses
//
// Parsing is a pure function over the first bytes of the stream, so it can be table-tested and
// fuzzed; ReadHeader drives it over a Conn with a bounded buffer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/conn.h"

namespace platform::proxyproto {

// The longest version 1 header, CRLF included.
inline constexpr std::size_t kMaxV1Length = 107;
// Signature, version and command, family, length.
inline constexpr std::size_t kV2FixedLength = 16;

enum class ParseStatus {
  kNeedMore,   // the bytes so far are the start of a possible header: read more
  kNoHeader,   // the stream does not start with a header: pass it on whole
  kHeader,     // a complete header; `header` says what it holds
  kMalformed,  // the stream starts like a header but is not a valid one; `error` says why
};

struct Header {
  int version = 0;  // 1 or 2
  // False for the version 2 LOCAL command and for the UNKNOWN / unspecified families: the
  // header carries no addresses and the connection keeps its own.
  bool has_addresses = false;
  std::string source;       // "ip:port" ("[v6]:port")
  std::string destination;  // "ip:port"
  std::size_t length = 0;   // bytes the header takes at the start of the stream
};

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  Header header;
  std::string error;
};

// Looks at the first bytes of a stream: a version 1 header is tried first, then version 2,
// then the stream is taken to have no header.
ParseResult Parse(std::string_view data);

// Decides whether the peer at `remote_addr` ("ip:port") may set the addresses; an error fails
// the connection.
using SourceCheck = std::function<core::Result<bool>(std::string_view remote_addr)>;

// The outcome of reading a header off a connection.
struct ReadResult {
  // The stream without the header. Its addresses are the header's when the peer was trusted;
  // for a malformed header every read fails.
  http::ConnPtr conn;
  // Set when the peer sent a malformed header or the source check failed.
  std::string error;
};

// Reads the header (if any) at the start of `conn`. The bytes read past the header, or the
// whole start of a stream without header, are replayed to the readers of the result.
boost::asio::awaitable<ReadResult> ReadHeader(http::ConnPtr conn, SourceCheck check);

}  // namespace platform::proxyproto

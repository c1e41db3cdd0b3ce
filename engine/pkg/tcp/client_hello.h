// Reading the server name of a TLS ClientHello from the first bytes of a connection without
// consuming them. PeekClientHello reads through a PeekBuffer (at most 4096 bytes); the
// decisions are pure functions of the bytes seen so far, so they can be fuzzed.
//
//   PeekBuffer buf;
//   auto hello = co_await PeekClientHello(*conn, buf);
//   if (hello) route(hello->server_name, hello->is_tls, buf.Bytes());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/conn.h"

namespace engine::tcp {

inline constexpr std::size_t kPeekBufferSize = 4096;

// The server name of a well-formed ClientHello that fits in the TLS record `record` (5-byte
// header included); none when the record holds no such ClientHello or no host name.
std::optional<std::string> ParseClientHelloServerName(std::span<const std::uint8_t> record);

// What the peek found.
struct ClientHelloInfo {
  bool is_tls = false;
  std::string server_name;
};

// The bytes read so far and the next step of the peek, decided from them.
struct PeekStep {
  enum Kind {
    kNeedMore,  // read until `want` bytes are buffered (or the stream ends, or the buffer is full)
    kDone,      // `info` holds the outcome
    kFailed,    // the first byte could not be read: close the connection
  } kind = kNeedMore;
  std::size_t want = 1;
  ClientHelloInfo info;
  // The log line to write, if any, and whether it is an error (else debug).
  std::string log;
  bool log_error = false;
};

// Decides the next step from `buffered` (the bytes read so far) and, when the last read ended
// the stream or failed, its error text (`read_error`, "EOF" for the end of the stream).
// `timeout` tells a read deadline apart, which is not logged for the first byte.
PeekStep NextPeekStep(std::string_view buffered, const std::optional<std::string>& read_error, bool timeout);

// Bytes read from a connection while peeking; handlers receive them first.
class PeekBuffer {
 public:
  std::string_view Bytes() const { return data_; }
  std::string Take() { return std::move(data_); }
  // The free space for one read, and the bytes that read brought into it.
  std::span<char> Space();
  void Filled(std::size_t n);
  bool Full() const { return data_.size() >= kPeekBufferSize; }

 private:
  std::string data_;
  std::size_t have_ = 0;  // the bytes of data_ read before Space
};

// Runs the peek over `conn`; none when the connection must be closed (the first byte could
// not be read). Logs as the routing contract says.
boost::asio::awaitable<std::optional<ClientHelloInfo>> PeekClientHello(platform::http::Conn& conn, PeekBuffer& buf);

}  // namespace engine::tcp

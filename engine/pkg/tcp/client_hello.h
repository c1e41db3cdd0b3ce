// Reading the server name of a TLS ClientHello from the first bytes of a connection without
// consuming them. A ClientHelloPeek says which reads it needs (at most 4096 bytes in all, into
// a read chunk that the connection's server can take on); the decisions are pure functions of
// the bytes seen so far, so they can be fuzzed.
//
//   ClientHelloPeek peek;
//   while (peek.NeedsRead()) peek.Filled(co_await conn->ReadSome(peek.Space()));
//   if (auto hello = peek.Outcome()) route(hello->server_name, hello->is_tls, peek.Take());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/conn.h"
#include "platform/http/read_chunk.h"

namespace engine::tcp {

inline constexpr std::size_t kPeekBufferSize = platform::http::kReadChunkSize;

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

// The peek over the bytes read so far. The caller does the reads, in a coroutine frame of its
// own (the connection's), so that the peek needs none.
class ClientHelloPeek {
 public:
  // True while the peek needs another read, into Space().
  bool NeedsRead();
  std::span<char> Space() { return buf_.Space(); }
  // What the read into Space() brought.
  void Filled(const platform::http::IoResult& r);
  // Once no read is needed: the outcome, logged as the routing contract says; none when the
  // connection must be closed (the first byte could not be read).
  std::optional<ClientHelloInfo> Outcome();
  std::string_view Bytes() const { return buf_.Bytes(); }
  // The bytes read, which the chosen handler receives first.
  platform::http::ReadAhead Take() { return std::move(buf_); }

 private:
  platform::http::ReadAhead buf_;
  std::optional<PeekStep> step_;
  std::optional<std::string> read_error_;
  bool timeout_ = false;
};

}  // namespace engine::tcp

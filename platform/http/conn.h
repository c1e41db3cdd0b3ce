// Conn: one full-duplex byte stream that HTTP is served or sent over. A plain TCP socket, a
// TLS session on top of another Conn, a connection that first replays bytes somebody already
// read (the TCP router's peek), or a hijacked HTTP connection are all Conns.
//
//   auto conn = NewTCPConn(std::move(socket), /*peeked=*/bytes);
//   auto [ec, n] = co_await conn->ReadSome(buffer);
//   co_await conn->Write("hello");
//
// A Conn belongs to the event loop of its executor: call it only from coroutines running
// there. Close may also be called from there while a read or write is pending; the pending
// operation then completes with an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/tls_state.h"

namespace boost::asio::ip {
class tcp;
}
namespace boost::asio::local {
class stream_protocol;
}
namespace boost::asio {
template <typename Protocol, typename Executor>
class basic_stream_socket;
}

namespace platform::http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// The outcome of one read or write: the error (none on success) and the bytes moved.
struct IoResult {
  ErrorCode ec;
  std::size_t n = 0;
};

// Told by Conn::WatchReadable when a read would not wait. Runs on the connection's loop.
class ReadableListener {
 public:
  virtual ~ReadableListener() = default;
  // No error: bytes, the end of the stream or an error are there to read. An error: the wait
  // itself failed (asio::error::operation_aborted after Cancel or Close).
  virtual void OnReadable(ErrorCode ec) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::any_io_executor GetExecutor() const = 0;

  // Reads at least one byte into `buffer`. At the end of the stream it yields
  // asio::error::eof with n == 0.
  virtual asio::awaitable<IoResult> ReadSome(std::span<char> buffer) = 0;
  // Completes once a read would not wait: bytes, the end of the stream or an error are there.
  // A connection waiting for its next request waits here, so that it holds no read buffer
  // meanwhile. A stream that cannot tell completes at once, and the read that follows waits.
  virtual asio::awaitable<ErrorCode> WaitReadable();
  // WaitReadable for a caller that is no coroutine: `listener` is told once, from the loop
  // (never from within this call), without a coroutine frame. The wait holds `listener` until
  // it has told it (or until the loop is destroyed), so a connection parked between requests
  // can be owned by its own wait; Cancel and Close end the wait with
  // asio::error::operation_aborted.
  virtual void WatchReadable(std::shared_ptr<ReadableListener> listener);
  // Reads what is there without waiting, for a caller that WaitReadable woke: no coroutine
  // frame and no trip through the event loop. asio::error::would_block when nothing is there
  // or the stream cannot read this way (then ReadSome must).
  virtual IoResult TryReadSome(std::span<char> buffer);
  // Writes all of the buffers, in order (gathered into as few system calls as possible).
  virtual asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) = 0;
  asio::awaitable<IoResult> Write(std::string_view data);
  // Writes what it can of `buffers` without waiting, for a caller that would otherwise await
  // Write: no coroutine frame and no trip through the event loop. Returns the bytes it took;
  // with asio::error::would_block the caller awaits Write with the rest (Unwritten), even when
  // no byte is left: a layer that took bytes it could not pass on yet sends them then. Never
  // while a Write is pending. The default takes nothing.
  virtual IoResult TryWrite(std::span<const std::string_view> buffers);

  // Says that the next write (a TryWrite and the Write with its rest, or a Write) is the
  // stream's last: Close follows it. A layer that ends with a message of its own (a TLS
  // session's close_notify) sends that message behind the write's bytes, in the same system
  // call, instead of on its own at Close. Writes after that one may fail. The default does
  // nothing; layers that pass writes on pass it on.
  virtual void MarkLastWrite() {}
  // Ends the write half: the peer reads the end of the stream, this side can still read
  // (a TLS session first sends its close_notify alert).
  virtual asio::awaitable<ErrorCode> CloseWrite() = 0;
  // Makes pending reads and writes complete with asio::error::operation_aborted without
  // closing the stream.
  virtual void Cancel() = 0;
  // Closes both halves; idempotent.
  virtual void Close() = 0;

  // "ip:port" ("[v6]:port" for IPv6); empty when unknown.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The TLS state when this stream is (or runs over) a finished TLS session, else null.
  virtual const TLSConnectionState* TLS() const { return nullptr; }
  // TLS()'s state as a reference that requests share and may keep past the stream. A TLS
  // session hands out its own; the default copies TLS()'s.
  virtual std::shared_ptr<const TLSConnectionState> SharedTLS() const;
  // True when the peer has already closed or reset the stream, checked without blocking; a
  // pool asks before it hands out a kept-alive connection. False when it cannot tell.
  virtual bool PeerClosed() const { return false; }
  // Drops the read and write deadlines that a layer of this stream holds (an entry point's,
  // which bound the TCP router's peek); wrappers pass it down, other streams ignore it.
  virtual void ClearDeadlines() {}
  // A layer that has become pass-through (a replay read to its end, deadlines cleared) hands
  // back the stream it wraps, to be used in its place; a layer that stays drops the spent ones
  // below it and returns null. See CompactLayers.
  virtual std::unique_ptr<Conn> Unwrap() { return nullptr; }
  // The stream that every read and write of this layer reaches unchanged right now (tracking, a
  // replay read to its end, cleared deadlines), or null: a caller that moves bytes in bulk can
  // go to the socket underneath (LoopSocketOf) without a frame per layer.
  virtual Conn* PassThroughTo() { return nullptr; }
};

using ConnPtr = std::unique_ptr<Conn>;

// The part of `buffers` after the first `n` bytes that a TryWrite took, for the Write that
// follows it; trims `buffers` in place.
std::span<const std::string_view> Unwritten(std::span<std::string_view> buffers, std::size_t n);

// Replaces `conn` by the stream under its spent pass-through layers, so that a connection kept
// open for long holds none of them. Only while no read or write of it is pending (a readiness
// wait may be: it refers to its listener only).
void CompactLayers(ConnPtr& conn);
using TCPSocket = asio::basic_stream_socket<asio::ip::tcp, asio::any_io_executor>;
using UnixSocket = asio::basic_stream_socket<asio::local::stream_protocol, asio::any_io_executor>;

// A Conn over a connected TCP socket. `peeked` holds bytes already read from the socket that
// readers must receive first.
ConnPtr NewTCPConn(TCPSocket socket, std::string peeked = {});

// A Conn over a connected Unix-domain stream socket; its addresses are socket paths.
ConnPtr NewUnixConn(UnixSocket socket);

// A Conn that yields `prefix` before reading from `inner`; every other operation goes to
// `inner`. Used for hijacked connections and for replaying peeked bytes over any Conn.
ConnPtr NewPrefixConn(ConnPtr inner, std::string prefix);

}  // namespace platform::http

// A Conn over a TCP socket bound to its event loop's own executor (an io_context's), for the
// connections an entry point accepts and the TCP proxy dials. Unlike a socket on the
// type-erased any_io_executor, neither the socket nor its pending operations (the readiness
// wait of a parked connection among them) carry copies of that executor: less memory while a
// connection is idle, less work for every read and write.
//
//   LoopTCPSocket socket = co_await acceptor.async_accept(loop_executor, asio::use_awaitable);
//   ConnPtr conn = NewTCPConn(std::move(socket));
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <string>

#include "platform/http/conn.h"

namespace boost::asio::ip {
template <typename InternetProtocol>
class basic_endpoint;
}

namespace platform::http {

using LoopTCPSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// `peeked` holds bytes already read from the socket that readers must receive first (replayed
// by a layer of their own over the socket's stream).
ConnPtr NewTCPConn(LoopTCPSocket socket, std::string peeked = {});

// A Conn over a socket accepted from a listener that has TCP_NODELAY set, which the socket
// inherits: the option is not set again. `peer` is the address the accept gave (RemoteAddr
// then needs no system call); port 0 when it is not known.
ConnPtr NewAcceptedTCPConn(LoopTCPSocket socket, const asio::ip::basic_endpoint<asio::ip::tcp>& peer);

// The loop socket that every read and write of `conn` reaches unchanged (through its
// pass-through layers, with no peeked bytes left to replay), or null. Valid while the stack
// stays as it is: ask again before each operation.
LoopTCPSocket* LoopSocketOf(Conn& conn);

// Told by ReceiveWhenReadable, on the socket's loop.
class ReceiveListener {
 public:
  virtual ~ReceiveListener() = default;
  // Where the bytes are to go, at least one byte, asked each time the socket may be readable
  // (also from within ReceiveWhenReadable): space taken from a pool for the moment.
  virtual std::span<char> ReceiveSpace() = 0;
  // What the receive into ReceiveSpace brought: bytes, the end of the stream (asio::error::eof)
  // or the socket's error. asio::error::would_block when nothing was there: the space can go
  // back, and the wait goes on.
  virtual void Received(const IoResult& r) = 0;
  // The end of the wait, from the loop (never from within ReceiveWhenReadable): after a
  // Received that was no would_block, with its error, or without one with an error of the wait
  // (asio::error::operation_aborted after a cancel or close of the socket).
  virtual void OnReceiveDone(ErrorCode ec) = 0;
};

// Waits until `socket` is readable and receives its bytes as it does, into the listener's space:
// a read operation whose buffer exists only while the reactor performs it, so a connection
// that waits for its next request this way holds no buffer. Unlike a readiness wait, which
// Asio re-registers with the kernel (an epoll_ctl) every time, a read that the reactor knows to
// have emptied the socket (a short one) is queued without a system call until the next
// readiness; otherwise it receives at once. The operation holds `listener` until it has told
// it (or until the loop is destroyed) and comes from per-thread blocks of its size.
void ReceiveWhenReadable(LoopTCPSocket& socket, std::shared_ptr<ReceiveListener> listener);

}  // namespace platform::http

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
#include <string>

#include "platform/http/conn.h"

namespace platform::http {

using LoopTCPSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// `peeked` holds bytes already read from the socket that readers must receive first.
ConnPtr NewTCPConn(LoopTCPSocket socket, std::string peeked = {});

// The loop socket that every read and write of `conn` reaches unchanged (through its
// pass-through layers, with no peeked bytes left to replay), or null. Valid while the stack
// stays as it is: ask again before each operation.
LoopTCPSocket* LoopSocketOf(Conn& conn);

}  // namespace platform::http

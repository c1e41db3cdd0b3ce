// Server: serves HTTP/1.1 and HTTP/2 on connections that something else accepted (the entry
// points own the sockets, the TCP router may have peeked bytes and terminated TLS).
//
//   Server server(handler, {.idle_timeout = 180s, .h2c = true});
//   auto ex = conn->GetExecutor();   // before the move: argument order is unspecified
//   co_spawn(ex, server.ServeConn(std::move(conn)), detached);
//   ...
//   Status s = co_await server.Shutdown(graceCtx);   // drains; Close() ends the rest
//
// A connection is served on its own executor (event loop); one Server serves connections of
// every loop at once. Shutdown and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http/read_chunk.h"

namespace platform::http {

struct ServerOptions {
  // From the start of a request until its header (and, for HTTP/1.1, its body) is read;
  // zero: no limit.
  std::chrono::nanoseconds read_timeout{0};
  // From the end of reading a request's header until its answer is written; zero: no limit.
  std::chrono::nanoseconds write_timeout{0};
  // How long a kept-alive connection may wait for its next request; zero: read_timeout.
  std::chrono::nanoseconds idle_timeout{0};
  // Request line and header fields together; more is answered with 431.
  std::size_t max_header_bytes = 1 << 20;
  // Serve cleartext HTTP/2 too: a connection that opens with the HTTP/2 preface, or a request
  // asking to upgrade to "h2c". Connections whose TLS handshake chose "h2" are always served
  // as HTTP/2.
  bool h2c = false;
  // Where the server's own failure messages go (bad requests, handler mistakes); none: dropped.
  std::function<void(std::string_view)> error_log = {};
};

namespace internal {
class ServerState;
}

class Server {
 public:
  Server(HandlerPtr handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `conn` until the client closes it, a timeout ends it, it is hijacked or the server
  // closes it. Runs on the connection's executor. An HTTP/1.1 connection waiting for its next
  // request holds no coroutine: this call may return then, and the connection goes on as an
  // object of the loop, which owns it until it ends (ActiveConnections counts it). A TLS connection whose handshake has
  // not run yet is handshaken first (bounded by read_timeout; a failure is logged and closes it). After Shutdown/Close
  // the connection is closed at once. `ahead`: bytes read from `conn` already (the TCP router's
  // peek), served before the connection's own.
  asio::awaitable<void> ServeConn(ConnPtr conn, ReadAhead ahead = {});

  // Graceful: stops taking new connections and new requests on kept-alive connections, closes
  // idle ones, sends GOAWAY on HTTP/2, and waits until every connection has ended or `ctx` is
  // done. Fails with the context's error when it ended first (the rest stay open until Close).
  asio::awaitable<core::Status> Shutdown(core::Context ctx);
  // Hard: closes every connection now.
  void Close();

  // Connections being served right now.
  std::size_t ActiveConnections() const;

  const ServerOptions& Options() const;
  const HandlerPtr& GetHandler() const;

 private:
  std::shared_ptr<internal::ServerState> state_;
};

}  // namespace platform::http

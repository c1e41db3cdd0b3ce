// ResponseWriter: how a handler answers. Set header fields, then WriteHeader (or the first
// Write, which sends 200), then stream the body with Write; Flush pushes buffered bytes out.
//
//   w.Header().Set("Content-Type", "text/plain");
//   w.WriteHeader(201);
//   co_await w.Write("created\n");
//
// Trailers: name them in a "Trailer" header before WriteHeader and set their values in
// Header() before the handler returns, or set a key prefixed with kTrailerPrefix at any time.
// Header fields changed after WriteHeader are otherwise not sent.
//
// A writer belongs to one request and is used only from the coroutine serving it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/conn.h"
#include "platform/http/header.h"

namespace platform::http {

// A header key that starts with this prefix is sent as the trailer named by the rest.
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to be sent; changes after WriteHeader only matter for trailers.
  virtual http::Header& Header() = 0;

  // Sends the status line and header. Later calls are ignored (and logged by the server). A
  // 1xx status other than 101 is sent at once and the handler can still send the final one.
  virtual void WriteHeader(int status_code) = 0;

  // Writes body bytes, first sending the header with 200 when WriteHeader was not called.
  // Fails when the client has gone, when the body exceeds a declared Content-Length, or
  // for a status that has no body (204, 304, HEAD requests swallow the bytes instead).
  virtual asio::awaitable<IoResult> Write(std::string_view data) = 0;

  // Write without waiting, where the writer can: the bytes queued (or refused) at once, with
  // the result Write would have given. None, with nothing done, when the write would wait for
  // the connection; the caller then calls Write. A write that only queues (most of a proxy's)
  // then takes no coroutine frame. Writers that wrap another pass it on; the default is none.
  virtual std::optional<IoResult> TryWrite(std::string_view /*data*/) { return std::nullopt; }

  // Sends what is buffered so far to the client (with the header when not sent yet).
  virtual asio::awaitable<ErrorCode> Flush() = 0;

  // Takes the connection over (protocol upgrades such as WebSocket). The returned Conn first
  // yields the bytes the server had read past the request; the server no longer reads,
  // writes or closes it. Fails on HTTP/2 and once the header has been sent.
  virtual core::Result<ConnPtr> Hijack() = 0;
};

}  // namespace platform::http

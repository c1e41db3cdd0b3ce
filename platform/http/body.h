// Body: a streamed message body. A server request's body reads from the connection as the
// handler asks for it; a client request's body is pulled by the client as it sends.
//
//   std::array<char, 32768> buf;
//   for (;;) {
//     auto [ec, n] = co_await body.Read(buf);
//     if (ec == asio::error::eof) break;   // n may be > 0 together with eof
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/conn.h"
#include "platform/http/header.h"

namespace platform::http {

class Body {
 public:
  virtual ~Body() = default;

  // Reads up to buffer.size() bytes. At the end it yields asio::error::eof (with the last
  // bytes or with none). Any other error means the body was cut short.
  virtual asio::awaitable<IoResult> Read(std::span<char> buffer) = 0;

  // Read without waiting, where the body can: bytes already buffered, or the end, with the
  // result Read would have given. None when the read would wait; the caller then calls Read.
  // A read that finds its bytes there (a small answer comes with its head) then takes no
  // coroutine frame. The default is none.
  virtual std::optional<IoResult> TryRead(std::span<char> /*buffer*/) { return std::nullopt; }

  // The number of bytes still to come when known, else -1.
  virtual int64_t Remaining() const { return -1; }

  // The trailer fields that followed the body; complete once Read has yielded eof.
  virtual const Header& Trailer() const;

  // Stops reading: the rest of the body is not wanted. The server then decides whether the
  // connection can still be reused.
  virtual void Close() {}
};

using BodyPtr = std::shared_ptr<Body>;

// A body made of bytes held in memory (buffered, retried or mirrored requests; tests).
BodyPtr NewStringBody(std::string data);
// The body of a message that has none: the first read yields eof.
BodyPtr NoBody();

// Reads the whole body; fails when it is longer than `limit` bytes or cut short.
asio::awaitable<core::Result<std::string>> ReadAll(Body& body, std::size_t limit = SIZE_MAX);

}  // namespace platform::http

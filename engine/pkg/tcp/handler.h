// The TCP connection contract: a WriteCloser is a full-duplex byte stream whose write half can
// be closed alone (a platform Conn: plain TCP, TLS, or one that replays peeked bytes), and a
// Handler takes a connection over.
//
//   co_await handler->ServeTCP(std::move(conn));   // the caller keeps `handler` for the call
#pragma once

#include <functional>
#include <memory>

#include "platform/http/conn.h"
#include "platform/http/read_chunk.h"

namespace engine::tcp {

namespace asio = boost::asio;
using WriteCloser = platform::http::Conn;
using WriteCloserPtr = platform::http::ConnPtr;

class Handler {
 public:
  virtual ~Handler() = default;
  // Takes the connection over: closes it when done or hands it to something that does. May
  // return before the connection ends. Runs on the connection's executor.
  virtual asio::awaitable<void> ServeTCP(WriteCloserPtr conn) = 0;
  // ServeTCP for a connection whose first bytes `ahead` were read already (the router's peek):
  // the handler receives them before the connection's own. The default replays them from a
  // layer over the connection; a handler that reads into a buffer of its own may take them on.
  virtual asio::awaitable<void> ServeTCPReadAhead(WriteCloserPtr conn, platform::http::ReadAhead ahead);
};
using HandlerPtr = std::shared_ptr<Handler>;

// Completes at once: what a handler that hands the connection on without a frame of its own
// returns where it has closed the connection instead.
asio::awaitable<void> Served();

using HandlerFn = std::function<asio::awaitable<void>(WriteCloserPtr)>;
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override { return fn_(std::move(conn)); }

 private:
  HandlerFn fn_;
};
inline HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace engine::tcp

// The TCP connection contract: a WriteCloser is a full-duplex byte stream whose write half can
// be closed alone (a platform Conn: plain TCP, TLS, or one that replays peeked bytes), and a
// Handler takes a connection over. HandlerSwitcher holds an entry point's current handler.
//
//   tcp::HandlerSwitcher sw;
//   sw.Switch(router);                       // later connections go to `router`
//   co_await sw.ServeTCP(std::move(conn));   // this one keeps the handler current now
#pragma once

#include <functional>
#include <memory>

#include "engine/pkg/safe/safe.h"
#include "platform/http/conn.h"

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
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFn = std::function<asio::awaitable<void>(WriteCloserPtr)>;
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override { return fn_(std::move(conn)); }

 private:
  HandlerFn fn_;
};
inline HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

// An entry point's current handler; a connection keeps the handler current when it arrived.
class HandlerSwitcher final : public Handler {
 public:
  // Closes the connection when no handler is held.
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;
  void Switch(HandlerPtr handler) { router_.Set(std::move(handler)); }

 private:
  safe::Safe<HandlerPtr> router_;
};

}  // namespace engine::tcp

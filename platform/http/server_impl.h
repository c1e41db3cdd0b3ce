// Internals shared by the HTTP/1.1 and HTTP/2 halves of the server; only this package
// includes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/asio/asio.h"
#include "platform/http/server.h"

namespace platform::http::internal {

// What the registry asks of a connection it serves, on the connection's executor.
class ControlledConn {
 public:
  virtual void OnShutdown() = 0;  // graceful: finish what runs, take nothing new
  virtual void OnClose() = 0;     // hard: close now

 protected:
  ~ControlledConn() = default;
};

// The registry's handle on one served connection: `conn` is called on `executor` only, and
// only while `alive` (both are also touched on that executor only). A connection sets `conn`
// while it serves (an interface pointer rather than two callbacks: every idle connection
// keeps one of these).
struct ConnControl {
  asio::any_io_executor executor;
  ControlledConn* conn = nullptr;
  bool alive = true;
};

class ServerState {
 public:
  ServerState(HandlerPtr h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void Register(const std::shared_ptr<ConnControl>& c);
  void Unregister(const std::shared_ptr<ConnControl>& c);
  // Posts on_shutdown (or on_close when `hard`) to every registered connection.
  void Broadcast(bool hard);
  std::size_t Count() const;
  void Log(std::string_view message) const {
    if (options.error_log) options.error_log(message);
  }

  const HandlerPtr handler;
  const ServerOptions options;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<ConnControl>> conns_;
};

// Serves HTTP/1.1 on `conn`; `control` is registered already, and the connection unregisters it
// when it ends. Returns when the connection ends or parks between requests (see h1_server.cpp).
asio::awaitable<void> ServeH1(std::shared_ptr<ServerState> state, std::shared_ptr<ConnControl> control, ConnPtr conn);

// Serves HTTP/2 on `conn`. `preread` holds bytes already read from it (the client preface
// with whatever followed). With `upgrade`, the connection came from an "Upgrade: h2c"
// request: that request is stream 1, `settings` its decoded HTTP2-Settings payload, and the
// "101 Switching Protocols" answer has been sent.
asio::awaitable<void> ServeH2(std::shared_ptr<ServerState> state, std::shared_ptr<ConnControl> control, ConnPtr conn,
                              std::string preread, Request* upgrade = nullptr, std::string settings = {});

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The current time as an HTTP date ("Tue, 15 Dec 2026 19:22:44 GMT"), cached per second.
std::string_view HTTPDate();

// Appends the canonical names that a "Trailer" field's value lists (comma-separated, blanks
// around them trimmed) to `keys`.
void AppendTrailerKeys(std::string_view list, std::vector<std::string>& keys);

}  // namespace platform::http::internal

// Internals shared by the HTTP/1.1 and HTTP/2 halves of the server; only this package
// includes it.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "platform/asio/asio.h"
#include "platform/http/read_chunk.h"
#include "platform/http/server.h"

namespace platform::http::internal {

// What the registry asks of a connection it serves, on the connection's executor.
class ControlledConn {
 public:
  virtual void OnShutdown() = 0;  // graceful: finish what runs, take nothing new
  virtual void OnClose() = 0;     // hard: close now
  // The connection's executor; called from any thread, while the connection is registered.
  virtual asio::any_io_executor Executor() const = 0;

 protected:
  ~ControlledConn() = default;
};

// The registry's entry for one served connection: a hook in the connection's own object (in
// ServeConn's frame while a TLS handshake runs, and for HTTP/2), so that registering takes no
// allocation. `loop` is the execution context the connection runs on; `conn` is set while it
// serves. Both the link and `conn` change under the registry's lock only.
class ConnEntry : public boost::intrusive::list_base_hook<> {
 public:
  explicit ConnEntry(const asio::any_io_executor& ex) : loop(&asio::query(ex, asio::execution::context)) {}
  ConnEntry(const ConnEntry&) = delete;
  ConnEntry& operator=(const ConnEntry&) = delete;

 private:
  friend class ServerState;
  const void* const loop;
  ControlledConn* conn = nullptr;
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(HandlerPtr h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void Register(ConnEntry& e);
  void Unregister(ConnEntry& e);
  // Unregisters `from` and registers `to` at once: a connection that takes over the entry its
  // handshake was registered with is never counted twice or missed.
  void Replace(ConnEntry& from, ConnEntry& to);
  // Names the connection that `e` stands for (null: none, it has stopped serving).
  void Attach(ConnEntry& e, ControlledConn* conn);
  // Tells every registered connection to shut down (or, when `hard`, to close): one handler
  // posted to each loop that has some, which tells that loop's connections there.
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
  void TellLoop(const void* loop, bool hard);

  mutable std::mutex mu_;
  boost::intrusive::list<ConnEntry> conns_;
};

// Serves HTTP/1.1 on `conn`, which was registered with `entry`: the connection takes its place
// in the registry with an entry of its own, and leaves it when it ends. Returns when the
// connection ends or parks between requests (see h1_server.cpp).
asio::awaitable<void> ServeH1(std::shared_ptr<ServerState> state, ConnEntry& entry, ConnPtr conn);
// The same for a connection that is not registered yet and needs no handshake: it registers
// itself (and is closed at once when a shutdown has begun). `ahead` holds bytes read from `conn`
// already, which it serves first.
asio::awaitable<void> ServeH1(std::shared_ptr<ServerState> state, ConnPtr conn, ReadAhead ahead);
// Completes at once: what a call that closed its connection unserved returns.
asio::awaitable<void> Unserved();

// Serves HTTP/2 on `conn`, registered with `entry` (which outlives the call). `preread` holds
// bytes already read from it (the client preface with whatever followed). With `upgrade`, the
// connection came from an "Upgrade: h2c" request: that request is stream 1, `settings` its
// decoded HTTP2-Settings payload, and the "101 Switching Protocols" answer has been sent.
asio::awaitable<void> ServeH2(std::shared_ptr<ServerState> state, ConnEntry& entry, ConnPtr conn, std::string preread,
                              Request* upgrade = nullptr, std::string settings = {});

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The current time as an HTTP date ("Tue, 15 Dec 2026 19:22:44 GMT"), cached per second.
std::string_view HTTPDate();

// Appends the canonical names that a "Trailer" field's value lists (comma-separated, blanks
// around them trimmed) to `keys`.
void AppendTrailerKeys(std::string_view list, std::vector<std::string>& keys);

}  // namespace platform::http::internal

// TCPEntryPoint: one TCP entry point of a proxy: a SO_REUSEPORT listener on every data-plane
// loop (a connection stays on the loop it is accepted for: the accepting listener's, or the one
// serving the fewest connections when the kernel's split leaves its own with more), optional
// PROXY protocol, connection tracking for graceful shutdown, and a plain and a TLS HTTP server
// fed by the current TCP router. Routers are switched live; a connection holds the router it
// arrived with only until it is routed, then what serves it (a TCP service, an HTTP server that
// takes each request's handlers from the current configuration).
//
//   auto ep = NewTCPEntryPoint(ctx, config, loops);      // Result<std::unique_ptr<...>>
//   std::thread t([&] { (*ep)->Start(ctx); });           // accept loops until closed
//   (*ep)->SwitchRouter(router);
//   (*ep)->Shutdown(ctx);                                // drains within the grace timeout
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/static/entrypoints.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/safe/releaser.h"
#include "engine/pkg/tcp/router.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/server.h"

namespace engine::server {

namespace static_ = config::static_;

// The connections open on an entry point, so that shutdown can wait for them and close the
// rest. Each connection's layer carries its own link (no allocation per connection); links
// are added and removed from connection tasks of every loop, under the tracker's lock.
class connectionTracker : public std::enable_shared_from_this<connectionTracker> {
 public:
  // A loop's name in the links, and its count of the connections it serves, from their accept
  // until their tracked layer is destroyed: the accept loops give the next connection to the
  // loop with the fewest. Kept here, as connections may outlive the entry point.
  struct LoopCount {
    std::atomic<std::size_t> connections{0};
  };
  // One for each loop, before any connection is accepted.
  LoopCount* AddLoop();
  // A tracked connection's link: `conn` is the stream that Close closes, on the loop `loop`
  // names (its Close unlinks it first). Only the connection's own loop looks into `conn`, so
  // its layers may change meanwhile.
  struct Link : boost::intrusive::list_base_hook<> {
    platform::http::Conn* conn = nullptr;
    LoopCount* loop = nullptr;
  };
  void AddConnection(Link& link);
  // Unlinks `link` unless Close has already.
  void RemoveConnection(Link& link);
  bool isEmpty() const;
  std::size_t Size() const;
  // Waits (polling every 500 ms) until no connection is tracked or `ctx` ends (its error).
  platform::core::Status Shutdown(const platform::core::Context& ctx) const;
  // A loop's executor and the name its connections' links carry.
  struct Loop {
    asio::any_io_executor executor;
    const void* id;
  };
  // Closes every tracked connection, each on its own loop.
  void Close(const std::vector<Loop>& loops);

 private:
  // Closes the tracked connections of `loop`; runs there, so none of them can end meanwhile.
  void CloseOn(const void* loop);

  mutable std::mutex lock_;
  boost::intrusive::list<Link, boost::intrusive::constant_time_size<true>> conns_;
  std::deque<LoopCount> loops_;  // stable addresses
};

// Feeds connections routed to HTTP into one HTTP server.
class httpForwarder final : public tcp::Handler {
 public:
  explicit httpForwarder(std::shared_ptr<platform::http::Server> server) : server_(std::move(server)) {}
  asio::awaitable<void> ServeTCP(tcp::WriteCloserPtr conn) override;
  // The peeked bytes become the server's read buffer: no layer replays them.
  asio::awaitable<void> ServeTCPReadAhead(tcp::WriteCloserPtr conn, platform::http::ReadAhead ahead) override;

 private:
  std::shared_ptr<platform::http::Server> server_;
};

struct httpServer {
  std::shared_ptr<platform::http::Server> Server;
  std::shared_ptr<httpForwarder> Forwarder;
  std::shared_ptr<middlewares::HTTPHandlerSwitcher> Switcher;
};

class TCPEntryPoint {
 public:
  ~TCPEntryPoint();
  // Accept loops, one per listener; returns when every listener has failed or been closed.
  void Start(const platform::core::Context& ctx);
  // Makes `router` current for new connections; its HTTP handlers serve the next requests.
  // The router and its HTTP handlers are published as handles of the entry point's releaser:
  // the last request or connection being routed that holds a replaced one, on a data-plane
  // loop, does not free it there.
  void SwitchRouter(std::shared_ptr<tcp::Router> router);
  // Returns once the replaced routers and handlers no longer held are freed (benchmarks).
  void WaitReleased() const { releaser_.Drain(); }
  // Drains within the life-cycle timeouts, then closes what is left; returns when done.
  void Shutdown(const platform::core::Context& ctx);

  // The port the listeners are bound to (useful with port 0).
  unsigned short Port() const;
  std::size_t TrackedConnections() const { return tracker_->Size(); }

 private:
  friend platform::core::Result<std::unique_ptr<TCPEntryPoint>> NewTCPEntryPoint(
      const platform::core::Context& ctx, const static_::EntryPoint& config,
      const std::vector<asio::any_io_executor>& loops);
  struct Listener;
  TCPEntryPoint() = default;
  asio::awaitable<void> AcceptLoop(Listener& listener, platform::core::Context ctx);
  // The listener whose loop serves the next connection that `accepting` accepts: its own, unless
  // another loop serves fewer connections.
  Listener& LoopFor(Listener& accepting);
  // `loop` names the loop the connection runs on; its count includes the connection already.
  // Not a coroutine: without the PROXY protocol the router's coroutine is the connection's.
  asio::awaitable<void> ServeConnection(platform::http::ConnPtr conn, connectionTracker::LoopCount* loop,
                                        const platform::core::Context& ctx);
  // The rest of ServeConnection behind the PROXY protocol's header.
  asio::awaitable<void> ServeProxied(platform::http::ConnPtr conn, platform::core::Context ctx);
  void CloseListeners();

  // First, so that it outlives the handles the other members hold.
  safe::Releaser releaser_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::optional<std::function<platform::core::Result<bool>(std::string_view)>> proxyCheck_;
  std::shared_ptr<tcp::HandlerSwitcher> switcher_;
  static_::EntryPointsTransport transportConfiguration_;
  std::shared_ptr<connectionTracker> tracker_;
  httpServer httpServer_;
  httpServer httpsServer_;
};

// Opens the listeners (one per loop) and makes both HTTP servers; nothing is served until Start.
platform::core::Result<std::unique_ptr<TCPEntryPoint>> NewTCPEntryPoint(
    const platform::core::Context& ctx, const static_::EntryPoint& config,
    const std::vector<asio::any_io_executor>& loops);

// The TCP entry points of a proxy by name.
class TCPEntryPoints {
 public:
  void Add(std::string name, std::unique_ptr<TCPEntryPoint> ep) { eps_[std::move(name)] = std::move(ep); }
  TCPEntryPoint* Get(const std::string& name) const;
  // Runs every entry point's Start on a thread of its own.
  void Start();
  // Shuts every entry point down at once; returns when all are done.
  void Stop();
  void Switch(const std::map<std::string, std::shared_ptr<tcp::Router>>& routers);
  // See TCPEntryPoint::WaitReleased.
  void WaitReleased() const;
  ~TCPEntryPoints();

 private:
  std::map<std::string, std::unique_ptr<TCPEntryPoint>> eps_;
  std::vector<std::thread> threads_;
};

}  // namespace engine::server

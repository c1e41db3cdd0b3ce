#include "engine/pkg/server/server_entrypoint_tcp.h"

#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "engine/pkg/ip/checker.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/forwardedheaders/forwarded_header.h"
#include "engine/pkg/safe/spawn.h"
#include "engine/pkg/server/entrypoint_group.h"
#include "platform/core/block_allocator.h"
#include "platform/core/hostport.h"
#include "platform/http/loop_socket.h"
#include "platform/http/tcp_conn.h"
#include "platform/proxyproto/proxyproto.h"

namespace engine::server {
namespace {

namespace http = platform::http;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using tcp_ = asio::ip::tcp;

constexpr int kKeepAlivePeriodSeconds = 180;

std::string FormatList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string DurationText(const types::Duration& d) { return d.String(); }

std::chrono::nanoseconds Nanos(const types::Duration& d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

// Read and write deadlines of the connection task, set when it starts: they bound every read
// and write until the TCP router has peeked at the first bytes and clears them, so a client
// that sends part of a ClientHello and stalls is closed at the deadline. A connection handed
// unread to a catch-all TCP service keeps them for its whole life. Once cleared, reads and
// writes are the inner stream's own operations, without a coroutine frame of this layer.
class DeadlineConn final : public http::Conn {
 public:
  using Clock = std::chrono::steady_clock;
  DeadlineConn(http::ConnPtr inner, std::chrono::nanoseconds read, std::chrono::nanoseconds write)
      : inner_(std::move(inner)) {
    const auto now = Clock::now();
    if (read.count() > 0) readDeadline_ = now + read;
    if (write.count() > 0) writeDeadline_ = now + write;
  }

  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<http::IoResult> ReadSome(std::span<char> buffer) override {
    if (!readDeadline_) return inner_->ReadSome(buffer);
    return WithDeadline(*readDeadline_, [this, buffer] { return inner_->ReadSome(buffer); });
  }
  // While reads are bounded, the read itself waits (under its deadline).
  asio::awaitable<http::ErrorCode> WaitReadable() override {
    if (readDeadline_) return Conn::WaitReadable();
    return inner_->WaitReadable();
  }
  void WatchReadable(std::shared_ptr<http::ReadableListener> listener) override {
    if (readDeadline_) return Conn::WatchReadable(std::move(listener));
    inner_->WatchReadable(std::move(listener));
  }
  http::IoResult TryReadSome(std::span<char> buffer) override {
    if (readDeadline_) return http::IoResult{asio::error::would_block, 0};
    return inner_->TryReadSome(buffer);
  }
  asio::awaitable<http::IoResult> Write(std::span<const std::string_view> buffers) override {
    if (!writeDeadline_) return inner_->Write(buffers);
    return WithDeadline(*writeDeadline_, [this, buffers] { return inner_->Write(buffers); });
  }
  // While writes are bounded, the write waits under its deadline.
  http::IoResult TryWrite(std::span<const std::string_view> buffers) override {
    if (writeDeadline_) return http::IoResult{asio::error::would_block, 0};
    return inner_->TryWrite(buffers);
  }
  asio::awaitable<http::ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  const http::TLSConnectionState* TLS() const override { return inner_->TLS(); }
  void ClearDeadlines() override {
    readDeadline_.reset();
    writeDeadline_.reset();
  }
  http::Conn* PassThroughTo() override { return readDeadline_ || writeDeadline_ ? nullptr : inner_.get(); }
  http::ConnPtr Unwrap() override {
    if (readDeadline_ || writeDeadline_) {
      http::CompactLayers(inner_);
      return nullptr;
    }
    return std::move(inner_);
  }

 private:
  template <typename Op>
  asio::awaitable<http::IoResult> WithDeadline(Clock::time_point deadline, Op op) {
    if (Clock::now() >= deadline) co_return http::IoResult{asio::error::timed_out, 0};
    asio::steady_timer timer(inner_->GetExecutor());
    timer.expires_at(deadline);
    // The handler can be queued already when the operation completes, and run after this
    // frame (or the connection) is gone: it shares only this state, and cancels the
    // operation only while it is still pending.
    struct Watch {
      bool done = false;
      bool expired = false;
    };
    auto watch = std::make_shared<Watch>();
    timer.async_wait([watch, conn = inner_.get()](const http::ErrorCode& ec) {
      if (ec || watch->done) return;
      watch->expired = true;
      conn->Cancel();
    });
    auto r = co_await op();
    watch->done = true;
    timer.cancel();
    if (watch->expired) r.ec = asio::error::timed_out;
    co_return r;
  }

  http::ConnPtr inner_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

}  // namespace

namespace {

// A tracked connection: leaves the tracker when closed or destroyed. Its link is the tracker's
// entry, and names this layer (the layers below it may be compacted away) and its loop. From
// blocks: one is made and dropped with every connection.
class trackedConnection final : public http::Conn, public platform::core::BlockAllocated<trackedConnection> {
 public:
  // `loop`'s count includes this connection already (from its accept); the layer's end takes it
  // off.
  trackedConnection(std::shared_ptr<connectionTracker> tracker, http::ConnPtr inner, connectionTracker::LoopCount* loop)
      : tracker_(std::move(tracker)), inner_(std::move(inner)) {
    link_.conn = this;
    link_.loop = loop;
    tracker_->AddConnection(link_);
  }
  ~trackedConnection() override {
    tracker_->RemoveConnection(link_);
    link_.loop->connections.fetch_sub(1, std::memory_order_relaxed);
  }

  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<http::IoResult> ReadSome(std::span<char> buffer) override { return inner_->ReadSome(buffer); }
  asio::awaitable<http::ErrorCode> WaitReadable() override { return inner_->WaitReadable(); }
  void WatchReadable(std::shared_ptr<http::ReadableListener> listener) override {
    inner_->WatchReadable(std::move(listener));
  }
  http::IoResult TryReadSome(std::span<char> buffer) override { return inner_->TryReadSome(buffer); }
  asio::awaitable<http::IoResult> Write(std::span<const std::string_view> buffers) override {
    return inner_->Write(buffers);
  }
  http::IoResult TryWrite(std::span<const std::string_view> buffers) override { return inner_->TryWrite(buffers); }
  asio::awaitable<http::ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override {
    tracker_->RemoveConnection(link_);
    inner_->Close();
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  const http::TLSConnectionState* TLS() const override { return inner_->TLS(); }
  void ClearDeadlines() override { inner_->ClearDeadlines(); }
  http::Conn* PassThroughTo() override { return inner_.get(); }
  http::ConnPtr Unwrap() override {
    http::CompactLayers(inner_);
    return nullptr;
  }

 private:
  std::shared_ptr<connectionTracker> tracker_;
  http::ConnPtr inner_;
  connectionTracker::Link link_;
};

}  // namespace

void connectionTracker::AddConnection(Link& link) {
  std::lock_guard l(lock_);
  conns_.push_back(link);
}

void connectionTracker::RemoveConnection(Link& link) {
  std::lock_guard l(lock_);
  if (link.is_linked()) conns_.erase(conns_.iterator_to(link));
}

bool connectionTracker::isEmpty() const {
  std::lock_guard l(lock_);
  return conns_.empty();
}

std::size_t connectionTracker::Size() const {
  std::lock_guard l(lock_);
  return conns_.size();
}

platform::core::Status connectionTracker::Shutdown(const Context& ctx) const {
  while (true) {
    if (isEmpty()) return platform::core::Ok();
    if (ctx.WaitFor(std::chrono::milliseconds(500))) {
      if (isEmpty()) return platform::core::Ok();
      return platform::core::Failure(ctx.Err().value_or(Error("context canceled")));
    }
  }
}

connectionTracker::LoopCount* connectionTracker::AddLoop() { return &loops_.emplace_back(); }

// A connection belongs to its loop and ends there: each loop closes its own, in one handler.
void connectionTracker::Close(const std::vector<Loop>& loops) {
  for (const auto& loop : loops) {
    asio::post(loop.executor, [self = shared_from_this(), id = loop.id] { self->CloseOn(id); });
  }
}

void connectionTracker::CloseOn(const void* loop) {
  // Unlinked under the lock, closed after it: closing only cancels operations (their handlers
  // run later), so no connection of this loop ends between the two.
  std::vector<http::Conn*> closing;
  {
    std::lock_guard l(lock_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->loop == loop) {
        closing.push_back(it->conn);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (http::Conn* conn : closing) conn->Close();
}

// The server's own coroutine, without a frame of this forwarder around it: the routed
// connection holds the forwarder, and so the server, for the call (the entry point holds both
// too). A kept-alive connection that parks between requests outlives the call; it keeps the
// server's state.
asio::awaitable<void> httpForwarder::ServeTCP(tcp::WriteCloserPtr conn) { return server_->ServeConn(std::move(conn)); }

asio::awaitable<void> httpForwarder::ServeTCPReadAhead(tcp::WriteCloserPtr conn, http::ReadAhead ahead) {
  return server_->ServeConn(std::move(conn), std::move(ahead));
}

struct TCPEntryPoint::Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(ex) {}
  tcp_::acceptor acceptor;
  // The connections served on this listener's loop, whichever listener accepted them (the
  // tracker's).
  connectionTracker::LoopCount* count = nullptr;
  // The loop's reactor, found once for the sockets accepted onto it (on a data-plane loop).
  http::LoopReactor reactor;
};

namespace {

Result<httpServer> createHTTPServer(const static_::EntryPoint& config, bool withH2C) {
  auto switcher = middlewares::NewHandlerSwitcher(http::NotFoundHandler());
  std::vector<std::string> trusted;
  bool insecure = false;
  if (config.ForwardedHeaders) {
    insecure = config.ForwardedHeaders->Insecure;
    trusted = config.ForwardedHeaders->TrustedIPs.Items();
  }
  auto handler = middlewares::forwardedheaders::NewXForwarded(insecure, trusted, switcher);
  if (!handler) return platform::core::Failure(handler.error());
  http::ServerOptions options;
  if (config.Transport && config.Transport->RespondingTimeouts) {
    const auto& t = *config.Transport->RespondingTimeouts;
    options.read_timeout = Nanos(t.ReadTimeout);
    options.write_timeout = Nanos(t.WriteTimeout);
    options.idle_timeout = Nanos(t.IdleTimeout);
  }
  options.h2c = withH2C;
  options.error_log = [](std::string_view line) { log::Debug(std::string(line)); };
  httpServer s;
  s.Server = std::make_shared<http::Server>(*handler, std::move(options));
  s.Forwarder = std::make_shared<httpForwarder>(s.Server);
  s.Switcher = std::move(switcher);
  return s;
}

Result<std::vector<tcp_::endpoint>> ResolveListenAddress(const std::string& address) {
  auto split = platform::core::SplitHostPort(address);
  if (!split) return platform::core::Failf("listen tcp {}: missing port in address", address);
  auto [host, port] = *split;
  unsigned long port_number = 0;
  try {
    port_number = std::stoul(port);
  } catch (...) {
    return platform::core::Failf("listen tcp {}: unknown port", address);
  }
  if (port_number > 65535) return platform::core::Failf("listen tcp {}: invalid port", address);
  if (host.empty())
    return std::vector<tcp_::endpoint>{tcp_::endpoint(tcp_::v6(), static_cast<unsigned short>(port_number))};
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp_::endpoint>{tcp_::endpoint(addr, static_cast<unsigned short>(port_number))};
  asio::io_context io;
  tcp_::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return platform::core::Failf("listen tcp {}: {}", address, ec.message());
  return std::vector<tcp_::endpoint>{results.begin()->endpoint()};
}

// Keep-alive probes every three minutes and TCP_NODELAY, set on the listener: the sockets it
// accepts inherit them (Linux copies a listener's socket options to its connections), which
// saves four system calls a connection.
boost::system::error_code SetConnectionOptions(tcp_::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) acceptor.set_option(tcp_::no_delay(true), ec);
  if (ec) return ec;
  int period = kKeepAlivePeriodSeconds;
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) != 0 ||
      ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return ec;
}

// The first listener of an entry point binds without SO_REUSEPORT, so an address that anything
// listens on already (another entry point, another proxy) fails as in use instead of silently
// sharing its connections; it joins the port group before listening, and the listeners of the
// other loops bind with SO_REUSEPORT beside it.
platform::core::Status OpenListener(tcp_::acceptor& acceptor, const tcp_::endpoint& ep, bool first) {
  boost::system::error_code ec;
  auto reusePort = [&] {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  };
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp_::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp_::acceptor::reuse_address(true), ec);
  if (!ec) ec = SetConnectionOptions(acceptor);
  if (!ec && !first) reusePort();
  if (!ec) acceptor.bind(ep, ec);
  if (!ec && first) reusePort();
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::core::Failf("listen tcp {}: {}", ep.port(), ec.message());
  return platform::core::Ok();
}

bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EMFILE ||
         ec == asio::error::try_again;
}

}  // namespace

Result<std::unique_ptr<TCPEntryPoint>> NewTCPEntryPoint(const Context& ctx, const static_::EntryPoint& config,
                                                        const std::vector<asio::any_io_executor>& loops) {
  std::unique_ptr<TCPEntryPoint> ep(new TCPEntryPoint());
  ep->tracker_ = std::make_shared<connectionTracker>();

  auto endpoints = ResolveListenAddress(config.GetAddress());
  if (!endpoints) {
    return platform::core::Failure(
        Error::Wrap("error preparing server", Error::Wrap("error opening listener", endpoints.error())));
  }
  tcp_::endpoint bound = endpoints->front();
  for (const auto& loop : loops) {
    auto listener = std::make_unique<TCPEntryPoint::Listener>(loop);
    listener->count = ep->tracker_->AddLoop();
    if (const auto* own = loop.target<asio::io_context::executor_type>()) listener->reactor = http::LoopReactorOf(*own);
    // The first listener may have been given port 0; the others join its port.
    if (auto st = OpenListener(listener->acceptor, bound, ep->listeners_.empty()); !st) {
      return platform::core::Failure(
          Error::Wrap("error preparing server", Error::Wrap("error opening listener", st.error())));
    }
    bound = listener->acceptor.local_endpoint();
    ep->listeners_.push_back(std::move(listener));
  }

  if (config.ProxyProtocol) {
    const auto& pp = *config.ProxyProtocol;
    if (pp.Insecure) {
      ep->proxyCheck_ = [](std::string_view) -> Result<bool> { return true; };
    } else {
      auto checker = ip::NewChecker(pp.TrustedIPs.Items());
      if (!checker) {
        return platform::core::Failure(Error::Wrap(
            "error preparing server", Error::Wrap("error creating proxy protocol listener", checker.error())));
      }
      ep->proxyCheck_ = [checker = *checker](std::string_view remote) -> Result<bool> {
        auto host = platform::core::SplitHostPort(remote);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host ? host->first : std::string(remote), ec);
        if (ec) return platform::core::Failf("type error {}", remote);
        return checker.ContainsIP(addr);
      };
    }
    log::FromContext(ctx).Infof("Enabling ProxyProtocol for trusted IPs {}", FormatList(pp.TrustedIPs.Items()));
  }

  auto router = std::make_shared<tcp::Router>();
  auto plain = createHTTPServer(config, true);
  if (!plain) return platform::core::Failure(Error::Wrap("error preparing httpServer", plain.error()));
  ep->httpServer_ = std::move(*plain);
  router->HTTPForwarder(ep->httpServer_.Forwarder);
  auto secure = createHTTPServer(config, false);
  if (!secure) return platform::core::Failure(Error::Wrap("error preparing httpsServer", secure.error()));
  ep->httpsServer_ = std::move(*secure);
  router->HTTPSForwarder(ep->httpsServer_.Forwarder);
  ep->switcher_ = std::make_shared<tcp::HandlerSwitcher>();
  ep->switcher_->Switch(router);
  if (config.Transport) ep->transportConfiguration_ = *config.Transport;
  return ep;
}

TCPEntryPoint::~TCPEntryPoint() = default;

unsigned short TCPEntryPoint::Port() const {
  boost::system::error_code ec;
  return listeners_.empty() ? 0 : listeners_.front()->acceptor.local_endpoint(ec).port();
}

void TCPEntryPoint::Start(const Context& ctx) {
  log::FromContext(ctx).Debug("Start TCP Server");
  std::vector<std::future<void>> loops;
  for (auto& l : listeners_) {
    loops.push_back(asio::co_spawn(l->acceptor.get_executor(), AcceptLoop(*l, ctx), asio::use_future));
  }
  for (auto& f : loops) {
    try {
      f.get();
    } catch (const std::exception& e) {
      log::FromContext(ctx).Errorf("{}", e.what());
    }
  }
}

asio::awaitable<void> TCPEntryPoint::AcceptLoop(Listener& listener, Context ctx) {
  auto logger = log::FromContext(ctx);
  // A listener on a data-plane loop accepts sockets bound to that loop's own executor.
  const auto* loop = listener.acceptor.get_executor().target<asio::io_context::executor_type>();
  while (true) {
    boost::system::error_code ec;
    http::ConnPtr conn;
    Listener* serving = &listener;
    if (loop) {
      // The kernel splits connections across the listeners by a hash of their addresses, which
      // can leave one loop with twice another's (64 wrk connections on two loops): the busiest
      // bounds the rate while the other waits. The socket is accepted straight onto the chosen
      // loop's reactor, so it moves without a system call of its own.
      serving = &LoopFor(listener);
      const auto* target = serving->acceptor.get_executor().target<asio::io_context::executor_type>();
      if (!target) {
        serving = &listener;
        target = loop;
      }
      // Accepted non-blocking and registered with that reactor once, with the address the
      // accept gives (a request's RemoteAddr needs no getpeername then).
      tcp_::endpoint peer;
      auto [accepted, socket] = co_await http::AsyncAcceptLoopSocket(listener.acceptor, *target, serving->reactor,
                                                                     &peer, asio::as_tuple(asio::deferred));
      ec = accepted;
      if (!ec) conn = http::NewAcceptedTCPConn(std::move(socket), peer);
    } else {
      http::TCPSocket socket = co_await listener.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) conn = http::NewTCPConn(std::move(socket));
    }
    if (ec) {
      logger.Error(ec.message());
      if (IsTemporary(ec)) continue;
      co_return;
    }
    // Read before the call below moves the connection: the order in which arguments are
    // evaluated is unspecified.
    auto executor = conn->GetExecutor();
    serving->count->connections.fetch_add(1, std::memory_order_relaxed);
    // The connection's coroutine itself, started without a routine around it (no copyable
    // holder of the connection, no frame of a wrapper) and without co_spawn's entry frame.
    safe::StartWithRecover(executor, ServeConnection(std::move(conn), serving->count, ctx));
  }
}

TCPEntryPoint::Listener& TCPEntryPoint::LoopFor(Listener& accepting) {
  Listener* fewest = &accepting;
  std::size_t least = accepting.count->connections.load(std::memory_order_relaxed);
  for (const auto& l : listeners_) {
    const std::size_t n = l->count->connections.load(std::memory_order_relaxed);
    if (n < least) {
      fewest = l.get();
      least = n;
    }
  }
  return *fewest;
}

asio::awaitable<void> TCPEntryPoint::ServeConnection(http::ConnPtr conn, connectionTracker::LoopCount* loop,
                                                     const Context& ctx) {
  std::chrono::nanoseconds read{0}, write{0};
  if (transportConfiguration_.RespondingTimeouts) {
    read = Nanos(transportConfiguration_.RespondingTimeouts->ReadTimeout);
    write = Nanos(transportConfiguration_.RespondingTimeouts->WriteTimeout);
  }
  if (read.count() > 0 || write.count() > 0) conn = std::make_unique<DeadlineConn>(std::move(conn), read, write);
  // Tracked from here, so a client that sends nothing (not even its PROXY header) is closed by
  // the shutdown like any other connection.
  conn = std::make_unique<trackedConnection>(tracker_, std::move(conn), loop);
  if (proxyCheck_) return ServeProxied(std::move(conn), ctx);
  return switcher_->ServeTCP(std::move(conn));
}

asio::awaitable<void> TCPEntryPoint::ServeProxied(http::ConnPtr conn, Context ctx) {
  auto logger = log::FromContext(ctx);
  auto r = co_await platform::proxyproto::ReadHeader(std::move(conn), *proxyCheck_);
  if (!r.conn) {
    logger.Error(r.error);
    co_return;
  }
  if (!r.error.empty()) logger.Debug(r.error);
  co_await switcher_->ServeTCP(std::move(r.conn));
}

void TCPEntryPoint::SwitchRouter(std::shared_ptr<tcp::Router> router) {
  router->HTTPHandler(releaser_.Guard(router->GetHTTPHandler()));
  router->HTTPSHandler(releaser_.Guard(router->GetHTTPSHandler()), router->GetHTTPSTLSConfig());
  router->HTTPForwarder(httpServer_.Forwarder);
  httpServer_.Switcher->UpdateHandler(router->GetHTTPHandler() ? router->GetHTTPHandler() : http::NotFoundHandler());
  router->HTTPSForwarder(httpsServer_.Forwarder);
  httpsServer_.Switcher->UpdateHandler(router->GetHTTPSHandler() ? router->GetHTTPSHandler() : http::NotFoundHandler());
  switcher_->Switch(releaser_.Guard(std::move(router)));
}

void TCPEntryPoint::CloseListeners() {
  for (auto& l : listeners_) {
    std::promise<void> done;
    asio::post(l->acceptor.get_executor(), [&] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }
}

void TCPEntryPoint::Shutdown(const Context& ctx) {
  auto logger = log::FromContext(ctx);
  if (transportConfiguration_.LifeCycle) {
    const auto& accept = transportConfiguration_.LifeCycle->RequestAcceptGraceTimeout;
    if (accept > types::Duration(0)) {
      logger.Infof("Waiting {} for incoming requests to cease", DurationText(accept));
      std::this_thread::sleep_for(Nanos(accept));
    }
  }
  types::Duration grace{};
  if (transportConfiguration_.LifeCycle) grace = transportConfiguration_.LifeCycle->GraceTimeOut;
  auto [graceCtx, cancel] = platform::core::WithTimeout(ctx, Nanos(grace));
  logger.Debugf("Waiting {} seconds before killing connections.", DurationText(grace));

  // Closing the sockets ends the accept loops; no new connection arrives from here on.
  CloseListeners();
  auto executor = listeners_.empty() ? asio::any_io_executor() : listeners_.front()->acceptor.get_executor();
  auto shutdownServer = [&, graceCtx = graceCtx](const std::shared_ptr<http::Server>& server) {
    return std::async(std::launch::async, [&, server, graceCtx] {
      auto st = asio::co_spawn(executor, server->Shutdown(graceCtx), asio::use_future).get();
      if (st) return;
      if (graceCtx.Err()) {
        logger.Debugf("Server failed to shutdown within deadline because: {}", st.error().What());
      } else {
        logger.Error(st.error().What());
      }
      server->Close();
    });
  };
  auto plain = shutdownServer(httpServer_.Server);
  auto secure = shutdownServer(httpsServer_.Server);
  auto tracked = std::async(std::launch::async, [&, graceCtx = graceCtx] {
    auto st = tracker_->Shutdown(graceCtx);
    if (st) return;
    if (st.error().What() == "context deadline exceeded") {
      logger.Debugf("Server failed to shutdown before deadline because: {}", st.error().What());
    }
    std::vector<connectionTracker::Loop> loops;
    for (const auto& l : listeners_) loops.push_back({l->acceptor.get_executor(), l->count});
    tracker_->Close(loops);
  });
  plain.get();
  secure.get();
  tracked.get();
  cancel();
}

TCPEntryPoint* TCPEntryPoints::Get(const std::string& name) const {
  auto it = eps_.find(name);
  return it == eps_.end() ? nullptr : it->second.get();
}

void TCPEntryPoints::Start() { detail::StartEach(eps_, threads_); }

void TCPEntryPoints::Stop() { detail::ShutdownEach(eps_, threads_); }

void TCPEntryPoints::Switch(const std::map<std::string, std::shared_ptr<tcp::Router>>& routers) {
  for (const auto& [name, router] : routers) {
    auto it = eps_.find(name);
    if (it == eps_.end()) {
      log::Errorf("EntryPoint {:?} does not exist", name);
      continue;
    }
    it->second->SwitchRouter(router);
  }
}

void TCPEntryPoints::WaitReleased() const {
  for (const auto& [name, ep] : eps_) ep->WaitReleased();
}

TCPEntryPoints::~TCPEntryPoints() { detail::JoinAll(threads_); }

}  // namespace engine::server

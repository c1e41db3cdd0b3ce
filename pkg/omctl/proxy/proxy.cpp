/*
 * Accepts TCP connections and gives each one to a handler, in a coroutine of its own on a single
 * event loop thread. New binds the listener, Serve starts the accept loop with its thread and
 * blocks until that loop reports its end, and Shutdown closes the listener and waits for the count
 * of open connections to reach zero. The count, the accept flag and the end status are shared
 * under one mutex and signalled through one condition variable. The load balancer is a handler
 * that probes its peers in order and forwards to the first that answers.
 */
#include "pkg/omctl/proxy/proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <future>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/tcp/proxy.h"
#include "platform/asio/asio.h"
#include "platform/core/hostport.h"
#include "platform/core/strings.h"
#include "platform/http/conn.h"

namespace ombrix::omctl::proxy {

using boost::asio::ip::tcp;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;

OMBRIX_DESCRIBE(Config, "proxy.Config",
                .Field<&Config::Bind>("Bind", {.key = "bind", .description = "Address to listen to"})
                    .Field<&Config::Services>("Services",
                                              {.key = "services",
                                               .description = "Comma-separated list of services to connect to"})
                    .Field<&Config::Log>("Log", {.key = "log", .label = "allowEmpty", .file = "allowEmpty"}))

namespace {

// How long a forwarded connection's remaining direction may go on after the other ended.
constexpr auto kTerminationDelay = std::chrono::milliseconds(10);

Failure Wrap(std::string_view context, const Error& cause) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

}  // namespace

std::vector<std::string> SplitServices(const std::string& services) { return platform::core::Split(services, ','); }

// The function-local static is one object for the whole process, which comparing by identity
// relies on.
const Error& ErrServerClosed() {
  static const Error err("server closed");
  return err;
}

Status Config::Validate() const {
  if (auto hp = platform::core::SplitHostPort(Bind); !hp) {
    return Wrap("invalid bind address", hp.error());
  }
  auto services = SplitServices(Services);
  // An empty setting shows up as a single empty piece and gets its own message here. In "a:1," the
  // empty piece is the second of two, so the loop below reports it as an invalid address.
  if (services.size() == 1 && services.front().empty()) {
    return Failf("expected at least one service to address");
  }
  for (const auto& s : services) {
    if (auto hp = platform::core::SplitHostPort(s); !hp) {
      return Wrap("invalid service address", hp.error());
    }
  }
  return {};
}

// The probe is a connection of its own, closed before the forwarder is made, so a chosen peer sees
// one connection without data ahead of the real one. A peer that fails at any step is logged and
// skipped; it does not end the search.
asio::awaitable<void> LoadBalancer::ServeTCP(engine::tcp::WriteCloserPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<engine::tcp::Proxy> chosen;
  for (const auto& peer : peers_) {
    // A probe connection tells whether the peer accepts right now.
    boost::system::error_code ec;
    auto hp = platform::core::SplitHostPort(peer);
    if (!hp) {
      logger_.WithError(hp.error()).Debug("Unable to connect to node, skipping");
      continue;
    }
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(hp->first, hp->second, asio::redirect_error(asio::use_awaitable, ec));
    // A failed lookup leaves its error in `ec` and skips the dial, so the check after this block
    // covers both steps.
    if (!ec) {
      tcp::socket probe(ex);
      co_await asio::async_connect(probe, endpoints, asio::redirect_error(asio::use_awaitable, ec));
      boost::system::error_code ignored;
      probe.close(ignored);
    }
    if (ec) {
      logger_.WithError(Error(fmt::format("dial tcp {}: {}", peer, ec.message())))
          .Debug("Unable to connect to node, skipping");
      continue;
    }
    auto forwarder = engine::tcp::NewProxy(peer, kTerminationDelay);
    if (!forwarder) {
      logger_.WithError(forwarder.error()).Debug("Unable to create proxy, skipping");
      continue;
    }
    chosen = std::move(*forwarder);
    break;
  }
  if (!chosen) {
    logger_.Error("Unable to find a valid peer, closing client connection");
    // With no forwarder to take `conn` over, it has to be closed here, or the client would be left
    // without an answer.
    conn->Close();
    co_return;
  }
  co_await chosen->ServeTCP(std::move(conn));
}

struct Proxy::Impl {
  // The 1 is a concurrency hint: one thread runs this context. Declared before the acceptor, it is
  // destroyed after it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<engine::tcp::Handler> handler;
  // Set before the listener is closed, so the accept loop can tell a wanted close from a failure.
  std::atomic<bool> shutdown{false};
  std::thread loop;

  std::mutex mu;  // guards served and accepting
  std::condition_variable cv;
  int served = 0;          // connections being served (the wait group)
  bool accepting = false;  // the accept loop runs
  // Empty until the accept loop ends, then the status that Serve returns. It is not cleared again.
  std::optional<Status> acceptEnd;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (shutdown.load()) {
          finish(Failure(ErrServerClosed()));
          co_return;
        }
        // Errors that pass: the peer gave up before we took the connection, or a short spell
        // without descriptors or buffers.
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
          continue;
        }
        boost::system::error_code ignored;
        finish(Failf("accept tcp :{}: {}", acceptor.local_endpoint(ignored).port(), ec.message()));
        co_return;
      }
      {
        // Counted here and not inside the coroutine, so that Shutdown also waits for a connection
        // that has been spawned but has not run yet.
        std::lock_guard lock(mu);
        ++served;
      }
      asio::co_spawn(
          io,
          [this, conn = platform::http::NewTCPConn(platform::http::TCPSocket(std::move(socket)))]() mutable
          -> asio::awaitable<void> { co_await handler->ServeTCP(std::move(conn)); },
          [this](std::exception_ptr) {
            // Runs when the coroutine ends, by return or by exception. The exception is dropped,
            // so one failed connection lowers the count like any other and does not stop the loop.
            std::lock_guard lock(mu);
            --served;
            cv.notify_all();
          });
    }
  }

  void finish(Status st) {
    std::lock_guard lock(mu);
    acceptEnd = std::move(st);
    cv.notify_all();
  }
};

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping the context makes run() return even while connections are open. The thread uses Impl's
// members, so it must be joined before they go; without a Serve call there is no thread to join.
Proxy::~Proxy() {
  impl_->io.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

Result<std::unique_ptr<Proxy>> Proxy::New(const std::string& address, std::shared_ptr<engine::tcp::Handler> handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  auto hp = platform::core::SplitHostPort(address);
  if (!hp) return Wrap("unable to resolve address", hp.error());
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  if (hp->first.empty()) {
    unsigned long port = 0;
    try {
      port = std::stoul(hp->second);
    } catch (...) {
      // Text that stoul rejects is mapped to 65536, one past the highest port, so the check below
      // turns it down together with numbers that are too large.
      port = 65536;
    }
    if (port > 65535) {
      return Wrap("unable to resolve address", Error("address " + address + ": invalid port"));
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl->io);
    auto found = resolver.resolve(hp->first, hp->second, ec);
    if (ec || found.empty()) {
      return Wrap("unable to resolve address",
                  Error(fmt::format("lookup {}: {}", address, ec ? ec.message() : "no such host")));
    }
    // A name with several addresses is bound on the first one only.
    endpoint = found.begin()->endpoint();
  }
  // May run twice, so it first clears `ec` and closes what an earlier attempt opened. Both options
  // are set between open and bind because they take effect at bind; with v6_only off, the IPv6
  // wildcard also takes IPv4 clients.
  auto listen = [&](const tcp::endpoint& ep) {
    ec = {};
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->acceptor.open(ep.protocol(), ec); ec) return;
    if (ep.protocol() == tcp::v6()) impl->acceptor.set_option(boost::asio::ip::v6_only(false), ignored);
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (impl->acceptor.bind(ep, ec); ec) return;
    impl->acceptor.listen(tcp::socket::max_listen_connections, ec);
  };
  listen(endpoint);
  if (ec && hp->first.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    listen(tcp::endpoint(tcp::v4(), endpoint.port()));
  }
  if (ec) {
    return Wrap("unable to listen", Error(fmt::format("listen tcp {}: {}", address, ec.message())));
  }
  std::unique_ptr<Proxy> out(new Proxy(std::move(impl)));
  // Read back from the socket, because port 0 in the address lets the system pick a free one.
  out->port_ = out->impl_->acceptor.local_endpoint().port();
  return out;
}

Status Proxy::Serve() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    // Neither member is reset, so a proxy serves once in its life, even after its accept loop has
    // ended.
    if (impl.accepting || impl.acceptEnd) return Failf("the proxy is already serving");
    impl.accepting = true;
  }
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  impl.loop = std::thread([&impl] {
    // Keeps run() going after the accept loop ends. Open connections go on being forwarded, and a
    // close posted by a later Shutdown still gets executed; without it that call would wait for
    // its result forever.
    auto guard = asio::make_work_guard(impl.io);
    impl.io.run();
  });
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return impl.acceptEnd.has_value(); });
  return *impl.acceptEnd;
}

Status Proxy::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& impl = *impl_;
  impl.shutdown.store(true);
  std::promise<boost::system::error_code> closed;
  auto result = closed.get_future();
  bool running;
  {
    std::lock_guard lock(impl.mu);
    running = impl.accepting;
  }
  auto close = [&] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
    closed.set_value(ec);
  };
  // Once serving has begun, the acceptor belongs to the loop thread, so the close is posted there
  // and the future brings its result back. Before that no thread would run a posted task, so the
  // caller closes it directly.
  if (running) {
    asio::post(impl.io, close);
  } else {
    close();
  }
  if (auto ec = result.get()) {
    return Wrap("unable to stop the TCP listener", Error(ec.message()));
  }
  std::unique_lock lock(impl.mu);
  // The count is tested before any waiting, so with nothing open this returns at once. A time-out
  // leaves the connections running, and a further call can wait for them again.
  if (!impl.cv.wait_for(lock, timeout, [&] { return impl.served == 0; })) {
    return Failf("unable to stop the proxy gracefully");
  }
  return {};
}

}  // namespace ombrix::omctl::proxy

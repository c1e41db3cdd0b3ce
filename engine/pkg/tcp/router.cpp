#include "engine/pkg/tcp/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <tuple>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/client_hello.h"
#include "engine/pkg/types/domains.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/tcp_conn.h"

namespace engine::tcp {

// Not a coroutine: the connection's frame holds the router, not this call's.
asio::awaitable<void> HandlerSwitcher::ServeTCP(WriteCloserPtr conn) {
  return Router::Serve(router_.Get(), std::move(conn));
}

asio::awaitable<void> Served() { co_return; }

asio::awaitable<void> Handler::ServeTCPReadAhead(WriteCloserPtr conn, platform::http::ReadAhead ahead) {
  if (ahead.Empty()) return ServeTCP(std::move(conn));
  return ServeTCP(Router::GetConn(std::move(conn), std::string(ahead.Bytes())));
}

// The next handler's coroutine, without a frame of this layer around it: the routed
// connection holds this handler (and so Next) for the call; the TLS session keeps Config.
asio::awaitable<void> TLSHandler::ServeTCP(WriteCloserPtr conn) {
  if (!Config || !Next) {
    conn->Close();
    return Served();
  }
  return Next->ServeTCP(platform::http::NewTLSServerConn(std::move(conn), Config));
}

// The peeked ClientHello goes straight into the session's input: no layer replays it.
asio::awaitable<void> TLSHandler::ServeTCPReadAhead(WriteCloserPtr conn, platform::http::ReadAhead ahead) {
  if (!Config || !Next) {
    conn->Close();
    return Served();
  }
  return Next->ServeTCP(platform::http::NewTLSServerConn(std::move(conn), Config, ahead.Bytes()));
}

void Router::AddRoute(std::string_view host, HandlerPtr handler) {
  routingTable_.insert_or_assign(types::CanonicalDomain(host), std::move(handler));
}

void Router::AddRouteTLS(std::string_view host, HandlerPtr handler, TLSConfig config) {
  routingTable_.insert_or_assign(types::CanonicalDomain(host),
                                 std::make_shared<TLSHandler>(std::move(handler), std::move(config)));
}

void Router::AddRouteHTTPTLS(std::string host, TLSConfig config) {
  hostHTTPTLSConfig_.insert_or_assign(std::move(host), std::move(config));
}

void Router::HTTPSForwarder(HandlerPtr handler) {
  for (const auto& [host, config] : hostHTTPTLSConfig_) AddRouteTLS(host, handler, config);
  httpsForwarder_ = std::make_shared<TLSHandler>(std::move(handler), httpsTLSConfig_);
}

WriteCloserPtr Router::GetConn(WriteCloserPtr conn, std::string peeked) {
  return platform::http::NewPrefixConn(std::move(conn), std::move(peeked));
}

// An aliasing handle without an owner: the caller keeps the router.
asio::awaitable<void> Router::ServeTCP(WriteCloserPtr conn) {
  return Serve(std::shared_ptr<const Router>(std::shared_ptr<const Router>(), this), std::move(conn));
}

HandlerPtr Router::Choose(const ClientHelloInfo& hello) const {
  if (!hello.is_tls) return catchAllNoTLS_ ? catchAllNoTLS_ : httpForwarder_;
  std::string name = types::CanonicalDomain(hello.server_name);
  if (!routingTable_.empty() && !name.empty()) {
    if (auto it = routingTable_.find(name); it != routingTable_.end() && it->second) return it->second;
  }
  if (auto it = routingTable_.find("*"); it != routingTable_.end() && it->second) return it->second;
  return httpsForwarder_;
}

// Every path lets go of `router` before it awaits the chosen handler: a connection that lasts
// (HTTP/2, a TCP service, an HTTP/1.1 request that runs long) keeps only the handler.
asio::awaitable<void> Router::Serve(std::shared_ptr<const Router> router, WriteCloserPtr conn) {
  return Route({}, std::move(router), std::move(conn));
}

asio::awaitable<void> Router::Route(platform::core::FramesFromBlocks, std::shared_ptr<const Router> router,
                                    WriteCloserPtr conn) {
  if (!router) {
    conn->Close();
    co_return;
  }
  // Only a catch-all: nothing to peek at, and the entry point's deadlines stay in force.
  if (router->catchAllNoTLS_ && router->routingTable_.empty()) {
    HandlerPtr handler = router->catchAllNoTLS_;
    router.reset();
    co_await handler->ServeTCP(std::move(conn));
    co_return;
  }

  // The peek's reads run in this frame. A plain socket underneath (no deadline to bound the
  // read) is read without a frame of the stream's per read.
  ClientHelloPeek peek;
  while (peek.NeedsRead()) {
    const std::span<char> space = peek.Space();
    platform::http::IoResult r;
    if (auto* socket = platform::http::LoopSocketOf(*conn)) {
      // A hello already there (as it mostly is by the accept) is read without a suspension: an
      // operation that completes as it starts is posted, and the loop polls epoll first.
      if (platform::http::TryReadSomeEmptying(*socket, space, r)) {
        peek.Filled(r);
        continue;
      }
      std::tie(r.ec, r.n) = co_await platform::http::AsyncReadSomeEmptying(
          *socket, asio::buffer(space.data(), space.size()),
          asio::bind_executor(socket->get_executor(), asio::as_tuple(asio::deferred)));
    } else {
      r = co_await conn->ReadSome(space);
    }
    peek.Filled(r);
  }
  auto hello = peek.Outcome();
  if (!hello) {
    conn->Close();
    co_return;
  }
  // The entry point's deadlines bounded the peek; from here the chosen handler's own apply.
  conn->ClearDeadlines();
  HandlerPtr chosen = router->Choose(*hello);
  router.reset();
  if (!chosen) {
    conn->Close();
    co_return;
  }
  // The peeked bytes go on in their read chunk: the HTTP server reads on into it.
  co_await chosen->ServeTCPReadAhead(std::move(conn), peek.Take());
}

}  // namespace engine::tcp

#include "engine/pkg/tcp/router.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/client_hello.h"
#include "engine/pkg/types/domains.h"

namespace engine::tcp {

// Not a coroutine: the connection's frame holds the router, not this call's.
asio::awaitable<void> HandlerSwitcher::ServeTCP(WriteCloserPtr conn) {
  return Router::Serve(router_.Get(), std::move(conn));
}

asio::awaitable<void> Served() { co_return; }

// The next handler's coroutine, without a frame of this layer around it: the routed
// connection holds this handler (and so Next) for the call; the TLS session keeps Config.
asio::awaitable<void> TLSHandler::ServeTCP(WriteCloserPtr conn) {
  if (!Config || !Next) {
    conn->Close();
    return Served();
  }
  return Next->ServeTCP(platform::http::NewTLSServerConn(std::move(conn), Config));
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

  PeekBuffer buf;
  auto hello = co_await PeekClientHello(*conn, buf);
  if (!hello) {
    conn->Close();
    co_return;
  }
  // The entry point's deadlines bounded the peek; from here the chosen handler's own apply.
  conn->ClearDeadlines();
  WriteCloserPtr replay = GetConn(std::move(conn), buf.Take());
  HandlerPtr chosen = router->Choose(*hello);
  router.reset();
  if (!chosen) {
    replay->Close();
    co_return;
  }
  co_await chosen->ServeTCP(std::move(replay));
}

}  // namespace engine::tcp

// Router: routes an entry point's TCP connections by the TLS server name it peeks from the
// first bytes (which the chosen handler still receives): to a TCP handler (TLS passed through
// or terminated by a TLSHandler), the HTTPS forwarder, a catch-all for connections without
// TLS, or the plain HTTP forwarder. Built before it is installed, then only read.
//
//   auto router = std::make_shared<tcp::Router>();
//   router->AddRoute("db.example.com", db_service);             // TLS passed through
//   router->AddRouteTLS("api.example.com", api_service, tls);   // TLS terminated here
//   router->AddCatchAllNoTLS(plain_service);
//   router->HTTPSForwarder(https_forwarder);
//   switcher.Switch(router);
//
// A connection holds its router only until the router has chosen the connection's handler:
// one that goes on after a reload keeps what serves it (a TCP service, the HTTP server), not
// the replaced router and the HTTP handler tree it holds.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/pkg/safe/safe.h"
#include "engine/pkg/tcp/handler.h"
#include "platform/http/handler.h"
#include "platform/http/tls_config.h"

namespace platform::core {
struct FramesFromBlocks;
}

namespace engine::tcp {

struct ClientHelloInfo;

using TLSConfig = platform::http::ServerTLSContextPtr;

// Terminates TLS with Config and hands the TLS connection to Next; the handshake runs on the
// first read or write of whoever consumes it. Without a configuration the connection is closed.
class TLSHandler final : public Handler {
 public:
  TLSHandler(HandlerPtr next, TLSConfig config) : Next(std::move(next)), Config(std::move(config)) {}
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;
  asio::awaitable<void> ServeTCPReadAhead(WriteCloserPtr conn, platform::http::ReadAhead ahead) override;

  HandlerPtr Next;
  TLSConfig Config;
};

class Router final : public Handler {
 public:
  // TLS passed through, under the lower-cased host ("*" for any name).
  void AddRoute(std::string_view host, HandlerPtr handler);
  // TLS terminated here with `config`, under the lower-cased host.
  void AddRouteTLS(std::string_view host, HandlerPtr handler, TLSConfig config);
  // A TLS configuration of an HTTPS host, under the host unchanged; HTTPSForwarder routes it.
  void AddRouteHTTPTLS(std::string host, TLSConfig config);
  void AddCatchAllNoTLS(HandlerPtr handler) { catchAllNoTLS_ = std::move(handler); }
  void HTTPForwarder(HandlerPtr handler) { httpForwarder_ = std::move(handler); }
  // Routes every HTTPS host to `handler` (with its TLS configuration), then makes the HTTPS
  // forwarder: `handler` behind TLS with the HTTPS handler's configuration.
  void HTTPSForwarder(HandlerPtr handler);
  void HTTPHandler(platform::http::HandlerPtr handler) { httpHandler_ = std::move(handler); }
  void HTTPSHandler(platform::http::HandlerPtr handler, TLSConfig config) {
    httpsHandler_ = std::move(handler);
    httpsTLSConfig_ = std::move(config);
  }
  const platform::http::HandlerPtr& GetHTTPHandler() const { return httpHandler_; }
  const platform::http::HandlerPtr& GetHTTPSHandler() const { return httpsHandler_; }
  const TLSConfig& GetHTTPSTLSConfig() const { return httpsTLSConfig_; }

  // A connection that first yields `peeked`, then reads from `conn`.
  static WriteCloserPtr GetConn(WriteCloserPtr conn, std::string peeked);

  // Routes `conn`, and lets go of `router` once the connection's handler is chosen. Null:
  // closes the connection.
  static asio::awaitable<void> Serve(std::shared_ptr<const Router> router, WriteCloserPtr conn);
  // As Serve, for a caller that keeps the router for the call.
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

 private:
  // Serve's coroutine, its frame from blocks (every connection has one).
  static asio::awaitable<void> Route(platform::core::FramesFromBlocks, std::shared_ptr<const Router> router,
                                     WriteCloserPtr conn);
  // The handler for a connection whose first bytes `hello` sums up; null: none.
  HandlerPtr Choose(const ClientHelloInfo& hello) const;

  std::map<std::string, HandlerPtr, std::less<>> routingTable_;
  HandlerPtr httpForwarder_;
  HandlerPtr httpsForwarder_;
  platform::http::HandlerPtr httpHandler_;
  platform::http::HandlerPtr httpsHandler_;
  TLSConfig httpsTLSConfig_;
  HandlerPtr catchAllNoTLS_;
  std::map<std::string, TLSConfig> hostHTTPTLSConfig_;
};

// An entry point's current router. A connection takes the router current when it arrives and
// holds it until it is routed (see Router::Serve).
class HandlerSwitcher final : public Handler {
 public:
  // Closes the connection when no router is held.
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;
  void Switch(std::shared_ptr<const Router> router) { router_.Set(std::move(router)); }

 private:
  safe::Safe<std::shared_ptr<const Router>> router_;
};

}  // namespace engine::tcp

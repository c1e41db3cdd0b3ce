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
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/pkg/tcp/handler.h"
#include "platform/http/handler.h"
#include "platform/http/tls_config.h"

namespace engine::tcp {

using TLSConfig = platform::http::ServerTLSContextPtr;

// Terminates TLS with Config and hands the TLS connection to Next; the handshake runs on the
// first read or write of whoever consumes it. Without a configuration the connection is closed.
class TLSHandler final : public Handler {
 public:
  TLSHandler(HandlerPtr next, TLSConfig config) : Next(std::move(next)), Config(std::move(config)) {}
  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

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

  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

 private:
  std::map<std::string, HandlerPtr, std::less<>> routingTable_;
  HandlerPtr httpForwarder_;
  HandlerPtr httpsForwarder_;
  platform::http::HandlerPtr httpHandler_;
  platform::http::HandlerPtr httpsHandler_;
  TLSConfig httpsTLSConfig_;
  HandlerPtr catchAllNoTLS_;
  std::map<std::string, TLSConfig> hostHTTPTLSConfig_;
};

}  // namespace engine::tcp

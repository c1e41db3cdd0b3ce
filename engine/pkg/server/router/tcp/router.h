// TCP router manager: one tcp::Router per TCP entry point, filled from the entry point's TCP
// routers (passthrough, TLS-terminated or catch-all), the server names and TLS options of its
// HTTP routers with TLS, and its plain and HTTPS handlers. The HTTPS handler is guarded so
// that a request whose Host needs other TLS options than its connection's server name gets
// 421 "Misdirected Request".
//
//   router::tcp::Manager routers(&tcp_services, plain, secure, &tls_manager, &runtime);
//   auto by_entry_point = routers.BuildHandlers(ctx, {"web", "websecure"});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/server/service/tcp/service.h"
#include "engine/pkg/tcp/router.h"
#include "engine/pkg/tls/tls_manager.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace engine::server::router::tcp {

// Host name -> the TLS options a handshake for it is negotiated with: the options name of its
// HTTP routers with TLS options of their own, qualified with the router's provider, or
// "default" when those routers name different options. Routers that all name the same
// options keep that name, as their host's handshakes use those options.
// Looked up by views (every request over TLS looks up its host).
using HostOptionNames = std::map<std::string, std::string, std::less<>>;

// The options name stored for `host` (found as written, else lower-cased), else "default".
// The view is into `names` (or static).
std::string_view findTLSOptionName(const HostOptionNames& names, std::string_view host);

// Answers 421 when a TLS request's Host is negotiated with other TLS options than the server
// name its connection was negotiated for; passes everything else to `next`. So a request
// cannot reach a host's routers through another host's handshake without their options (a
// client-certificate check, say). Only reads its table. `next` itself when the table names
// no options but the default ones, as nothing can be misdirected then.
platform::http::HandlerPtr NewMisdirectedRequestGuard(platform::http::HandlerPtr next,
                                                      std::shared_ptr<const HostOptionNames> names);

// Used by the one task applying a configuration; takes no lock.
class Manager {
 public:
  // Every pointer must outlive BuildHandlers; `conf` may be null (no entry point has routers).
  Manager(service::tcp::Manager* service_manager, std::map<std::string, platform::http::HandlerPtr> http_handlers,
          std::map<std::string, platform::http::HandlerPtr> https_handlers, ::engine::tls::Manager* tls_manager,
          config::runtime::Configuration* conf);

  // Entry point name -> router, one for every name given.
  std::map<std::string, std::shared_ptr<::engine::tcp::Router>> BuildHandlers(
      const platform::core::Context& ctx, const std::vector<std::string>& entry_points);

 private:
  std::shared_ptr<::engine::tcp::Router> buildEntryPointHandler(
      const platform::core::Context& ctx,
      const std::map<std::string, std::shared_ptr<config::runtime::TCPRouterInfo>>& tcp_routers,
      const std::map<std::string, std::shared_ptr<config::runtime::RouterInfo>>& http_routers,
      platform::http::HandlerPtr http_handler, platform::http::HandlerPtr https_handler);

  service::tcp::Manager* serviceManager_;
  std::map<std::string, platform::http::HandlerPtr> httpHandlers_;
  std::map<std::string, platform::http::HandlerPtr> httpsHandlers_;
  ::engine::tls::Manager* tlsManager_;
  config::runtime::Configuration* conf_;
};

}  // namespace engine::server::router::tcp

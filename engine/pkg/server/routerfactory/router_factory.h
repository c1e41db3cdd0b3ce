// Router factory: turns one merged dynamic configuration into what the entry points run: one
// TCP router per TCP entry point (carrying that entry point's HTTP handlers) and one UDP
// handler per UDP entry point. Every call builds a fresh runtime configuration, fresh managers
// and fresh handlers; swapping them in is the caller's job.
//
//   RouterFactory factory(static_config, services, tls_manager, chain_builder);
//   auto routers = factory.CreateRouters(dynamic_config);
//   tcp_entry_points.Switch(routers.TCP);
//   udp_entry_points.Switch(routers.UDP);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/server/middleware/chainbuilder.h"
#include "engine/pkg/server/router/router.h"
#include "engine/pkg/tcp/router.h"
#include "engine/pkg/tls/tls_manager.h"
#include "engine/pkg/udp/handler.h"

namespace engine::server::routerfactory {

// The service manager factory seen by the router factory: a new service manager (internal
// services included) over the services of each applied runtime configuration.
class ManagerFactory {
 public:
  virtual ~ManagerFactory() = default;
  virtual std::shared_ptr<router::serviceManager> Build(std::shared_ptr<config::runtime::Configuration> conf) = 0;
};

struct Routers {
  std::map<std::string, std::shared_ptr<::engine::tcp::Router>> TCP;
  std::map<std::string, ::engine::udp::HandlerPtr> UDP;
};

// Holds no state that changes; CreateRouters runs on its caller's task, and calls must not
// overlap with the factory's replacement (the owner's lock).
class RouterFactory {
 public:
  // Only the static configuration's entry points are read.
  RouterFactory(const config::static_::Configuration& static_config, std::shared_ptr<ManagerFactory> manager_factory,
                std::shared_ptr<::engine::tls::Manager> tls_manager,
                std::shared_ptr<const middleware::ChainBuilder> chain_builder);

  // Reports no error: problems of single routers, services and middlewares are recorded in the
  // runtime configuration and left out; an entry point for which nothing was built is absent.
  Routers CreateRouters(const config::dynamic::Configuration& conf) const;

  // Puts `wrap` around the plain (non-TLS) HTTP handler of `entry_point` in every CreateRouters
  // (the ACME HTTP-01 challenge handler of a resolver); set before the first CreateRouters.
  using HandlerWrapper = std::function<platform::http::HandlerPtr(platform::http::HandlerPtr next)>;
  void AddPlainHTTPWrapper(std::string entry_point, HandlerWrapper wrap);

  // Makes the middleware builder of each CreateRouters from that call's runtime middlewares and
  // the engine's own builder (the ingress proxy's plugin builder); set before the first
  // CreateRouters. Without one the engine builder builds every middleware.
  using MiddlewareBuilderFactory = std::function<std::unique_ptr<middlewares::chain::chainBuilder>(
      config::runtime::InfoMap<config::runtime::MiddlewareInfo>& configs, middlewares::chain::chainBuilder* engine)>;
  void SetMiddlewareBuilder(MiddlewareBuilderFactory factory) { middlewareBuilder_ = std::move(factory); }

  const std::vector<std::string>& EntryPointsTCP() const { return entryPointsTCP_; }
  const std::vector<std::string>& EntryPointsUDP() const { return entryPointsUDP_; }

 private:
  std::vector<std::string> entryPointsTCP_;
  std::vector<std::string> entryPointsUDP_;
  std::shared_ptr<ManagerFactory> managerFactory_;
  std::shared_ptr<const middleware::ChainBuilder> chainBuilder_;
  std::shared_ptr<::engine::tls::Manager> tlsManager_;
  std::vector<std::pair<std::string, HandlerWrapper>> plainWrappers_;
  MiddlewareBuilderFactory middlewareBuilder_;
};

}  // namespace engine::server::routerfactory

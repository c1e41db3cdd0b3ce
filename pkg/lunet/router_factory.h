// RouterFactory: the mesh proxy's router builder, driven by the proxy-node Server. Unlike the
// ingress one it builds only the engine's routers, with the static configuration's metrics and
// access log and a TLS manager that never changes: no plugins, ACME or cluster API, and the TLS
// section of a dynamic configuration has no effect on a mesh proxy.
//
//   auto factory = NewRouterFactory(logger);
//   ombrix::drovane::Server server(static_cfg, *factory, logger, loops);
#pragma once

#include <memory>
#include <shared_mutex>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/routerfactory/router_factory.h"
#include "engine/pkg/tls/tls_manager.h"
#include "pkg/drovane/router_factory.h"

namespace ombrix::lunet {

class RouterFactory final : public ombrix::drovane::RouterFactoryDelegate {
 public:
  explicit RouterFactory(engine::log::Logger logger);
  ~RouterFactory() override;
  RouterFactory(const RouterFactory&) = delete;
  RouterFactory& operator=(const RouterFactory&) = delete;

  void ApplyStatic(const ombrix::config::static_::Config& config) override;
  // Nothing before the first ApplyStatic.
  std::pair<ombrix::drovane::TCPRouters, ombrix::drovane::UDPHandlers> CreateRouters(
      const ombrix::config::dynamic::Configuration& config) override;

 private:
  // What one static configuration gives; replaced whole, and kept alive by a router build
  // that started on it.
  struct generation;

  std::unique_ptr<engine::safe::Pool> pool_;
  std::shared_ptr<engine::tls::Manager> tlsManager_;
  engine::log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<generation> factory_;
};

std::unique_ptr<RouterFactory> NewRouterFactory(engine::log::Logger logger);

}  // namespace ombrix::lunet

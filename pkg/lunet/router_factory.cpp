/*
 * Turns a static configuration into a ready router builder and uses it to make TCP routers and UDP
 * handlers from dynamic configurations. ApplyStatic assembles metrics, access log, middleware
 * chains and services into a new generation and then swaps it in. CreateRouters works on the
 * current generation under the shared lock. The pool and the TLS manager belong to the factory and
 * are shared by successive generations.
 */
#include "pkg/lunet/router_factory.h"

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/accesslog/access_log.h"
#include "engine/pkg/server/middleware/chainbuilder.h"
#include "pkg/drovane/metrics.h"
#include "pkg/drovane/service/service.h"

namespace ombrix::lunet {

// Members are destroyed in reverse order, so the routers go before the configuration they were
// built from.
struct RouterFactory::generation {
  ombrix::config::static_::Config config;
  std::unique_ptr<engine::server::routerfactory::RouterFactory> routers;
};

RouterFactory::RouterFactory(engine::log::Logger logger)
    : pool_(std::make_unique<engine::safe::Pool>(platform::core::Context())),
      tlsManager_(std::make_shared<engine::tls::Manager>()),
      logger_(std::move(logger)) {}

// The routers are dropped before the pool they were given is stopped, and the lock is released
// first so that Stop doesn't run under it.
RouterFactory::~RouterFactory() {
  {
    std::unique_lock lock(mu_);
    factory_.reset();
  }
  pool_->Stop();
}

void RouterFactory::ApplyStatic(const ombrix::config::static_::Config& config) {
  auto next = std::make_shared<generation>();
  // The parts below are built from this copy, so they don't depend on how long the caller keeps
  // its configuration.
  next->config = config;
  const auto& engineConfig = next->config.Configuration;
  auto registry = ombrix::drovane::BuildMetricsRegistry(engineConfig.Metrics, logger_);

  std::shared_ptr<engine::middlewares::accesslog::Handler> accessLog;
  if (engineConfig.AccessLog) {
    logger_.Debugf("Creating the accesslog middleware with conf: {}",
                   engine::config::parser::MarshalJSON(*engineConfig.AccessLog));
    auto made = engine::middlewares::accesslog::NewHandler(*engineConfig.AccessLog);
    if (!made) {
      // A failed access log is not fatal: accessLog stays null and the proxy is built without one.
      logger_.WithError(made.error()).Warn("Unable to create access logger");
    } else {
      accessLog = *made;
    }
  }
  auto chains = std::make_shared<engine::server::middleware::ChainBuilder>(engineConfig, registry, accessLog);
  // No information getter and no cluster API: "api@internal" is the engine's own API.
  auto services = std::make_shared<ombrix::drovane::service::ManagerFactory>(next->config, *pool_, registry, nullptr);
  next->routers =
      std::make_unique<engine::server::routerfactory::RouterFactory>(engineConfig, services, tlsManager_, chains);

  // Taken only for the swap, so the slow building above doesn't hold up CreateRouters.
  std::unique_lock lock(mu_);
  factory_ = std::move(next);
}

std::pair<ombrix::drovane::TCPRouters, ombrix::drovane::UDPHandlers> RouterFactory::CreateRouters(
    const ombrix::config::dynamic::Configuration& config) {
  // Held for the whole build: several builds may run together, but a swap waits for them, so the
  // generation can't be replaced midway.
  std::shared_lock lock(mu_);
  if (!factory_) return {};
  auto routers = factory_->routers->CreateRouters(config);
  return {std::move(routers.TCP), std::move(routers.UDP)};
}

std::unique_ptr<RouterFactory> NewRouterFactory(engine::log::Logger logger) {
  return std::make_unique<RouterFactory>(std::move(logger));
}

}  // namespace ombrix::lunet

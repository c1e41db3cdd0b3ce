// ManagerFactory and InternalHandlers: per static configuration a factory, per applied dynamic
// configuration an InternalHandlers around a fresh service Manager. Names ending in
// "@internal" are answered by the proxy itself (api, dashboard, rest, prometheus, ping, noop);
// every other name goes to the manager.
//
//   ManagerFactory factory(staticConfig, pool, registry);
//   auto handlers = factory.Build(runtimeConfig);
//   auto h = handlers->BuildHTTP(ctx, "ping@internal", ResponseModifier());
//   handlers->LaunchHealthCheck();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/service/service.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"

namespace engine::server::service {

// Builds the engine API's handler over one runtime configuration.
using APIBuilder = std::function<platform::http::HandlerPtr(std::shared_ptr<config::runtime::Configuration>)>;

// What the subsystems that own the API, the dashboard and the REST provider give the factory;
// an empty member leaves its internal service "not enabled" even when its section is present.
struct InternalServiceHooks {
  // NewBuilder of the engine API over the whole static configuration; used when the api
  // section is present.
  std::function<APIBuilder(const config::static_::Configuration&)> NewAPIBuilder;
  // A static file server over the dashboard's files; used when the api section enables the
  // dashboard.
  std::function<platform::http::HandlerPtr(std::shared_ptr<const config::static_::DashboardAssets>)>
      NewDashboardHandler;
  // CreateRouter of the REST provider; used when the providers section has a rest entry.
  std::function<platform::http::HandlerPtr()> CreateRESTRouter;
};

class InternalHandlers final : public serviceManager {
 public:
  InternalHandlers(std::unique_ptr<serviceManager> manager, platform::http::HandlerPtr api,
                   platform::http::HandlerPtr dashboard, platform::http::HandlerPtr rest,
                   platform::http::HandlerPtr prometheus, platform::http::HandlerPtr ping);

  // An "@internal" name is looked up exactly and fails with "<name> is not enabled" for a
  // known one that is not configured and "unknown internal service <name>" otherwise; its
  // handler answers through the response modifier. Other names go to the manager.
  platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                               const std::string& serviceName,
                                                               ResponseModifier responseModifier) override;
  void LaunchHealthCheck() override;
  using serviceManager::BuildHTTP;

 private:
  platform::core::Result<platform::http::HandlerPtr> get(const std::string& serviceName) const;

  platform::http::HandlerPtr api_;
  platform::http::HandlerPtr dashboard_;
  platform::http::HandlerPtr rest_;
  platform::http::HandlerPtr prometheus_;
  platform::http::HandlerPtr ping_;
  std::unique_ptr<serviceManager> serviceManager_;
};

class ManagerFactory {
 public:
  // `routinesPool` must outlive the factory and everything it builds.
  ManagerFactory(const config::static_::Configuration& staticConfiguration, safe::Pool& routinesPool,
                 std::shared_ptr<metrics::Registry> metricsRegistry, const InternalServiceHooks& hooks = {});

  // A new manager over `configuration`'s services, with the internal services.
  std::unique_ptr<InternalHandlers> Build(std::shared_ptr<config::runtime::Configuration> configuration) const;

  const std::shared_ptr<platform::http::RoundTripper>& DefaultRoundTripper() const { return defaultRoundTripper_; }

 private:
  std::shared_ptr<metrics::Registry> metricsRegistry_;
  std::shared_ptr<platform::http::RoundTripper> defaultRoundTripper_;
  APIBuilder api_;
  platform::http::HandlerPtr restHandler_;
  platform::http::HandlerPtr dashboardHandler_;
  platform::http::HandlerPtr metricsHandler_;
  platform::http::HandlerPtr pingHandler_;
  safe::Pool& routinesPool_;
};

ManagerFactory NewManagerFactory(const config::static_::Configuration& staticConfiguration, safe::Pool& routinesPool,
                                 std::shared_ptr<metrics::Registry> metricsRegistry,
                                 const InternalServiceHooks& hooks = {});

// The writer every internal service answers through: applies the response modifier to the
// header once, when the status is written; a modifier failure answers 500 with no body.
class responseModifier final : public platform::http::ResponseWriter {
 public:
  responseModifier(const platform::http::Request& r, platform::http::ResponseWriter& w,
                   const ResponseModifier& modifier)
      : r_(r), w_(w), modifier_(modifier) {}

  platform::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  platform::http::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override;
  platform::http::asio::awaitable<platform::http::ErrorCode> Flush() override { return w_.Flush(); }
  platform::core::Result<platform::http::ConnPtr> Hijack() override { return w_.Hijack(); }

 private:
  const platform::http::Request& r_;
  platform::http::ResponseWriter& w_;
  bool headersSent_ = false;
  int code_ = 200;
  const ResponseModifier& modifier_;
  bool modified_ = false;
  std::optional<platform::core::Error> modifierErr_;
};

}  // namespace engine::server::service

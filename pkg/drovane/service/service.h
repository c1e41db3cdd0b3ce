// The service builder of an ingress proxy: the engine's internal handlers and service manager
// for every applied dynamic configuration, with "api@internal" answered by the cluster API in
// front of the engine's API when the program supplies one.
//
//   auto factory = std::make_shared<ManagerFactory>(config, pool, registry, info, clusterAPI);
//   auto services = factory->Build(runtime);     // seen by the engine's router factory
//   services->BuildHTTP(ctx, "api@internal", nullptr);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/router/router.h"
#include "engine/pkg/server/routerfactory/router_factory.h"
#include "engine/pkg/server/service/internal.h"
#include "pkg/config/static/static.h"
#include "pkg/info/info.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::service {

namespace engine_service = ::engine::server::service;
namespace runtime = ::engine::config::runtime;

// Builds the cluster API for one runtime configuration; requests it has no route for go to
// `fallThrough` (the engine's API).
using ClusterAPIBuilder = std::function<platform::http::HandlerPtr(
    const config::static_::Config& config, std::shared_ptr<runtime::Configuration> rt, const info::Getter* info,
    platform::http::HandlerPtr fallThrough)>;

class InternalHandlers final : public ::engine::server::router::serviceManager {
 public:
  InternalHandlers(std::unique_ptr<engine_service::InternalHandlers> engine,
                   std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> api)
      : engine_(std::move(engine)), api_(std::move(api)) {}

  platform::core::Result<platform::http::HandlerPtr> BuildHTTP(
      const platform::core::Context& ctx, const std::string& serviceName,
      ::engine::server::router::ResponseModifier modifier) override;
  void LaunchHealthCheck() override { engine_->LaunchHealthCheck(); }

 private:
  std::unique_ptr<engine_service::InternalHandlers> engine_;
  std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> api_;
};

class ManagerFactory final : public ::engine::server::routerfactory::ManagerFactory {
 public:
  // `pool` must outlive the factory and what it builds; `info` may be null (mesh proxies).
  ManagerFactory(config::static_::Config config, ::engine::safe::Pool& pool,
                 std::shared_ptr<::engine::metrics::Registry> registry, const info::Getter* info,
                 ClusterAPIBuilder clusterAPI = {}, const engine_service::InternalServiceHooks& hooks = {});

  std::shared_ptr<::engine::server::router::serviceManager> Build(std::shared_ptr<runtime::Configuration> rt) override;

 private:
  config::static_::Config config_;
  engine_service::ManagerFactory engine_;
  const info::Getter* info_;
  ClusterAPIBuilder clusterAPI_;  // empty without an api section
};

}  // namespace ombrix::drovane::service

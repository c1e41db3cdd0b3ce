#include "pkg/drovane/service/service.h"

#include "engine/pkg/api/api.h"
#include "engine/pkg/provider/rest/rest.h"
#include "pkg/drovane/api/dashboard/dashboard.h"
#include "platform/httpfs/fileserver.h"

namespace ombrix::drovane::service {

namespace {

// "rest@internal" on a proxy: the REST provider's route over this proxy's own copy of the
// section. The providers run on a controller, so this copy never gets a queue and a PUT here
// is answered 503 at once instead of waiting.
engine_service::InternalServiceHooks withRESTRouter(const config::static_::Config& config,
                                                    engine_service::InternalServiceHooks hooks) {
  const auto& providers = config.Configuration.Providers;
  if (!hooks.CreateRESTRouter && providers && providers->Rest) {
    hooks.CreateRESTRouter = [settings = *providers->Rest] {
      return std::make_shared<::engine::provider::rest::Provider>(settings)->CreateRouter();
    };
  }
  return hooks;
}

}  // namespace

platform::core::Result<platform::http::HandlerPtr> InternalHandlers::BuildHTTP(
    const platform::core::Context& ctx, const std::string& serviceName,
    ::engine::server::router::ResponseModifier modifier) {
  if (serviceName == "api@internal" && api_) {
    auto engine_api = engine_->BuildHTTP(ctx, serviceName, std::move(modifier));
    if (!engine_api) return engine_api;
    return api_(*engine_api);
  }
  return engine_->BuildHTTP(ctx, serviceName, std::move(modifier));
}

namespace {

// The dashboard's own files when the dashboard is on and the program set none.
config::static_::Config withDashboardAssets(config::static_::Config config) {
  auto& api = config.Configuration.API;
  if (api && api->Dashboard && !api->DashboardAssets) api->DashboardAssets = api::dashboard::Assets();
  return config;
}

// The engine API and the dashboard's file server, unless the caller brings its own.
engine_service::InternalServiceHooks withEngineAPI(engine_service::InternalServiceHooks hooks) {
  if (!hooks.NewAPIBuilder) {
    hooks.NewAPIBuilder = [](const ::engine::config::static_::Configuration& c) -> engine_service::APIBuilder {
      return ::engine::api::NewBuilder(c);
    };
  }
  if (!hooks.NewDashboardHandler) {
    hooks.NewDashboardHandler =
        [](std::shared_ptr<const ::engine::config::static_::DashboardAssets> assets) -> platform::http::HandlerPtr {
      return assets ? platform::httpfs::FileServer(std::move(assets)) : nullptr;
    };
  }
  return hooks;
}

}  // namespace

ManagerFactory::ManagerFactory(config::static_::Config config, ::engine::safe::Pool& pool,
                               std::shared_ptr<::engine::metrics::Registry> registry, const info::Getter* info,
                               ClusterAPIBuilder clusterAPI, const engine_service::InternalServiceHooks& hooks)
    : config_(withDashboardAssets(std::move(config))),
      engine_(config_.Configuration, pool, std::move(registry), withEngineAPI(withRESTRouter(config_, hooks))),
      info_(info),
      clusterAPI_(config_.Configuration.API ? std::move(clusterAPI) : ClusterAPIBuilder()) {}

std::shared_ptr<::engine::server::router::serviceManager> ManagerFactory::Build(
    std::shared_ptr<runtime::Configuration> rt) {
  std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> api;
  if (clusterAPI_) {
    api = [builder = clusterAPI_, config = config_, rt, info = info_](platform::http::HandlerPtr engine_api) {
      return builder(config, rt, info, std::move(engine_api));
    };
  }
  return std::make_shared<InternalHandlers>(engine_.Build(std::move(rt)), std::move(api));
}

}  // namespace ombrix::drovane::service

#include "pkg/drovane/service/service.h"

#include "engine/pkg/provider/rest/rest.h"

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

ManagerFactory::ManagerFactory(config::static_::Config config, ::engine::safe::Pool& pool,
                               std::shared_ptr<::engine::metrics::Registry> registry, const info::Getter* info,
                               ClusterAPIBuilder clusterAPI, const engine_service::InternalServiceHooks& hooks)
    : config_(std::move(config)),
      engine_(config_.Configuration, pool, std::move(registry), withRESTRouter(config_, hooks)),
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

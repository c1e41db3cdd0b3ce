/*
 * Adapts the engine's service manager factory to the interface the router factory uses. Each Build
 * makes new internal handlers from the given runtime configuration and wraps them in a service
 * manager that forwards handler building and the health check launch to them.
 */
#include "engine/pkg/server/routerfactory/services.h"

namespace engine::server::routerfactory {

namespace {

class serviceManagerOf final : public router::serviceManager {
 public:
  explicit serviceManagerOf(std::unique_ptr<service::InternalHandlers> handlers) : handlers_(std::move(handlers)) {}
  platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                               const std::string& serviceName,
                                                               router::ResponseModifier modifier) override {
    return handlers_->BuildHTTP(ctx, serviceName, std::move(modifier));
  }
  void LaunchHealthCheck() override { handlers_->LaunchHealthCheck(); }

 private:
  // Sole owner: the handlers end with the last reference to this manager.
  std::unique_ptr<service::InternalHandlers> handlers_;
};

class managerFactoryOf final : public ManagerFactory {
 public:
  explicit managerFactoryOf(std::shared_ptr<const service::ManagerFactory> factory) : factory_(std::move(factory)) {}
  std::shared_ptr<router::serviceManager> Build(std::shared_ptr<config::runtime::Configuration> conf) override {
    return std::make_shared<serviceManagerOf>(factory_->Build(std::move(conf)));
  }

 private:
  // Shared by every Build call and dereferenced there without a check, so it must not be null.
  std::shared_ptr<const service::ManagerFactory> factory_;
};

}  // namespace

std::shared_ptr<ManagerFactory> NewManagerFactory(std::shared_ptr<const service::ManagerFactory> factory) {
  return std::make_shared<managerFactoryOf>(std::move(factory));
}

}  // namespace engine::server::routerfactory

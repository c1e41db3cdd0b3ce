// HTTP router manager: for one applied dynamic configuration, one HTTP handler per entry point.
// Each entry point's handler is its entry-point chain, an access-log field handler, recovery
// and the rule router; each route leads to one router's handler (access-log field, the
// router's middlewares, a tracing forwarder, the service), built once and shared by every
// entry point that lists the router.
//
//   router::Manager manager(&runtime, &services, &middlewares, &chains, modifiers);
//   auto plain = manager.BuildHandlers(ctx, {"web", "websecure"}, /*tls=*/false);
//   auto secure = manager.BuildHandlers(ctx, {"web", "websecure"}, /*tls=*/true);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/middlewares/chain/chain.h"
#include "engine/pkg/responsemodifiers/response_modifier.h"
#include "engine/pkg/server/middleware/chainbuilder.h"
#include "lib/alice/alice.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::server::router {

using responsemodifiers::ResponseModifier;

// Builds the handler of a service by name; the service manager (with the internal services)
// implements it.
class serviceManager {
 public:
  virtual ~serviceManager() = default;
  // Every call builds new handlers; the name is qualified with the context's provider.
  virtual platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                                       const std::string& serviceName,
                                                                       ResponseModifier modifier) = 0;
  virtual void LaunchHealthCheck() = 0;
};

// Turns middleware names into a constructor chain (the middleware builder).
using middlewareBuilder = middlewares::chain::chainBuilder;

// The response modifier of a router's (qualified) middleware names, or an empty one.
using responseModifierBuilder =
    std::function<ResponseModifier(const platform::core::Context& ctx, const std::vector<std::string>& names)>;

// Made for one applied configuration and used by the task applying it; takes no lock. The
// finished handlers serve on any number of threads.
class Manager {
 public:
  // Every pointer must outlive BuildHandlers; `conf` may be null (no entry point has routers).
  Manager(config::runtime::Configuration* conf, serviceManager* service_manager, middlewareBuilder* middlewares_builder,
          const middleware::ChainBuilder* chain_builder, responseModifierBuilder modifier_builder);

  // Entry point name -> handler, for the routers whose TLS presence equals `tls`. Never fails:
  // a router that cannot be built is recorded on its runtime entry and left out. Every listed
  // entry point gets a handler; one without routers answers 404.
  std::map<std::string, platform::http::HandlerPtr> BuildHandlers(const platform::core::Context& ctx,
                                                                  const std::vector<std::string>& entry_points,
                                                                  bool tls);

 private:
  platform::core::Result<platform::http::HandlerPtr> buildEntryPointHandler(
      const platform::core::Context& ctx,
      const std::map<std::string, std::shared_ptr<config::runtime::RouterInfo>>& routers);
  platform::core::Result<platform::http::HandlerPtr> buildRouterHandler(const platform::core::Context& ctx,
                                                                        const std::string& name,
                                                                        config::runtime::RouterInfo& router);
  platform::core::Result<platform::http::HandlerPtr> buildHTTPHandler(const platform::core::Context& ctx,
                                                                      const std::string& name,
                                                                      config::runtime::RouterInfo& router);

  std::map<std::string, platform::http::HandlerPtr> routerHandlers_;
  serviceManager* serviceManager_;
  middlewareBuilder* middlewaresBuilder_;
  const middleware::ChainBuilder* chainBuilder_;
  responseModifierBuilder modifierBuilder_;
  config::runtime::Configuration* conf_;
};

}  // namespace engine::server::router

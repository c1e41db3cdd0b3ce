// UDP router manager: one UDP handler per UDP entry point. UDP routers have no rule, so an
// entry point serves one service: of several routers on it, every one is built (and its
// failures recorded) and the one whose name sorts last serves.
//
//   router::udp::Manager routers(&services, &runtime);
//   auto handlers = routers.BuildHandlers(ctx, {"dns"});   // "dns" -> handler
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/server/service/udp/service.h"
#include "engine/pkg/udp/handler.h"
#include "platform/core/context.h"

namespace engine::server::router::udp {

// Used by the one task applying a configuration; takes no lock.
class Manager {
 public:
  // Both must outlive BuildHandlers; `conf` may be null (no entry point has routers).
  Manager(service::udp::Manager* service_manager, config::runtime::Configuration* conf)
      : serviceManager_(service_manager), conf_(conf) {}

  // Entry point name -> handler; an entry point whose routers built nothing is absent.
  std::map<std::string, ::engine::udp::HandlerPtr> BuildHandlers(const platform::core::Context& ctx,
                                                                 const std::vector<std::string>& entry_points);

 private:
  std::vector<::engine::udp::HandlerPtr> buildEntryPointHandlers(
      const platform::core::Context& ctx,
      const std::map<std::string, std::shared_ptr<config::runtime::UDPRouterInfo>>& routers);

  service::udp::Manager* serviceManager_;
  config::runtime::Configuration* conf_;
};

}  // namespace engine::server::router::udp

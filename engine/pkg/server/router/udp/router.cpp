/*
 * Turns the UDP routers of each entry point into the one handler that serves it. BuildHandlers
 * groups the routers by entry point; buildEntryPointHandlers builds their services in descending
 * name order and records failures on the routers' runtime entries. The front of the list it
 * returns is then the handler to keep.
 */
#include "engine/pkg/server/router/udp/router.h"

#include <algorithm>

#include "engine/pkg/log/log.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server::router::udp {

namespace eudp = ::engine::udp;
namespace runtime = config::runtime;
using platform::core::Context;

std::map<std::string, eudp::HandlerPtr> Manager::BuildHandlers(const Context& root_ctx,
                                                               const std::vector<std::string>& entry_points) {
  std::map<std::string, std::map<std::string, std::shared_ptr<runtime::UDPRouterInfo>>> by_entry_point;
  if (conf_) by_entry_point = conf_->GetUDPRoutersByEntryPoints(root_ctx, entry_points);

  std::map<std::string, eudp::HandlerPtr> handlers;
  for (const auto& name : entry_points) {
    Context ctx = log::With(root_ctx, log::Str("entryPointName", name));
    auto it = by_entry_point.find(name);
    // Left out of the result, not mapped to a null handler.
    if (it == by_entry_point.end()) continue;
    if (it->second.size() > 1) {
      log::FromContext(ctx).Warn("Config has more than one udp router for a given entrypoint.");
    }
    auto built = buildEntryPointHandlers(ctx, it->second);
    // The front is the last-sorting router that could be built: if "z" fails and "a" succeeds, "a"
    // serves.
    if (!built.empty()) handlers[name] = built.front();
  }
  return handlers;
}

std::vector<eudp::HandlerPtr> Manager::buildEntryPointHandlers(
    const Context& ctx, const std::map<std::string, std::shared_ptr<runtime::UDPRouterInfo>>& routers) {
  std::vector<std::string> names;
  names.reserve(routers.size());
  for (const auto& [name, _] : routers) names.push_back(name);
  // Names compare as plain strings, so "r9" comes before "r10" here.
  std::sort(names.begin(), names.end(), std::greater<>());

  std::vector<eudp::HandlerPtr> handlers;
  for (const auto& name : names) {
    const auto& info = routers.at(name);
    if (!info) continue;
    // The router's name puts its provider in the context, which qualifies a service name given
    // without one.
    Context router_ctx = log::With(provider::AddInContext(ctx, name), log::Str("routerName", name));
    auto logger = log::FromContext(router_ctx);
    if (info->Service.empty()) {
      platform::core::Error err("the service is missing on the udp router");
      info->AddError(err, /*critical=*/true);
      logger.Error(err.What());
      continue;
    }
    // Every router is tried, so every failure is recorded even after one has succeeded.
    auto handler = serviceManager_->BuildUDP(router_ctx, info->Service);
    if (!handler) {
      info->AddError(handler.error(), /*critical=*/true);
      logger.Error(handler.error().What());
      continue;
    }
    handlers.push_back(*handler);
  }
  return handlers;
}

}  // namespace engine::server::router::udp

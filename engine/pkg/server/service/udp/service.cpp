/*
 * Builds the UDP handler of a configured service by walking its definition recursively: a load
 * balancer service becomes one proxy per usable server, a weighted service a balancer over the
 * handlers of its children. Each visit looks the service up, checks for a cycle, and only then
 * builds. A child's error ends the build of its parents too, while a malformed server address
 * costs only that server.
 */
#include "engine/pkg/server/service/udp/service.h"

#include <fmt/format.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/server/provider/provider.h"
#include "platform/core/hostport.h"
#include "platform/udp/udp.h"

namespace engine::server::service::udp {

namespace eudp = ::engine::udp;
using platform::core::Context;
using platform::core::Result;

Result<eudp::HandlerPtr> Manager::BuildUDP(const Context& root_ctx, const std::string& name) {
  const std::string qualified = provider::GetQualifiedName(root_ctx, name);
  Context ctx = log::With(provider::AddInContext(root_ctx, qualified), log::Str("serviceName", name));
  auto logger = log::FromContext(ctx);

  auto it = configs_.find(qualified);
  if (it == configs_.end() || !it->second)
    return platform::core::Failf("the udp service {:?} does not exist", qualified);
  config::runtime::UDPServiceInfo& info = *it->second;
  // This must run before the service enters building_ below, or the service would find itself
  // there. When a refers to b and b to a, the second visit to a stops here instead of recursing
  // without end.
  if (auto cycle = building_.CycleThrough(qualified); !cycle.empty()) {
    return platform::core::Failure(config::runtime::RecordCycle(configs_, cycle));
  }
  config::runtime::ServicePath::Step inside(building_, qualified);

  auto fail = [&](platform::core::Error err) -> Result<eudp::HandlerPtr> {
    info.AddError(err, /*critical=*/true);
    return platform::core::Failure(std::move(err));
  };

  if (info.LoadBalancer && info.Weighted) {
    return fail(platform::core::NewError(
        "cannot create service: multi-types service not supported, consider declaring two different pieces of "
        "service instead"));
  }
  if (info.LoadBalancer) {
    auto balancer = std::make_shared<eudp::WRRLoadBalancer>();
    int i = 0;
    for (const auto& server : info.LoadBalancer->Servers) {
      // Skipped servers are counted too: when the second of three addresses is malformed, the
      // logged names are 0 and 2. If none is usable, the result is an empty balancer, not an
      // error.
      const int position = i++;
      if (auto split = platform::core::SplitHostPort(server.Address); !split) {
        logger.Errorf("In udp service {:?}: {}", qualified, split.error().What());
        continue;
      }
      balancer->AddServer(std::make_shared<eudp::Proxy>(server.Address));
      logger.WithField("serverName", static_cast<int64_t>(position))
          .Debugf("Creating UDP server {} at {}", position, server.Address);
    }
    return balancer;
  }
  if (info.Weighted) {
    auto balancer = std::make_shared<eudp::WRRLoadBalancer>();
    for (const auto& child : info.Weighted->Services) {
      // A child without a provider takes the provider of the caller's context.
      auto handler = BuildUDP(root_ctx, child.Name);
      if (!handler) {
        logger.Errorf("In udp service {:?}: {}", qualified, handler.error().What());
        // The child's error goes up unchanged and is not recorded on this service; fail serves
        // only errors in this service's own definition.
        return platform::core::Failure(std::move(handler).error());
      }
      // A child without a weight counts as 1, so next to a sibling of weight 3 it is added with 1
      // against 3.
      balancer->AddWeightedServer(*handler, static_cast<int>(child.Weight.value_or(1)));
    }
    return balancer;
  }
  return fail(platform::core::NewError("the udp service {:?} does not have any type defined", qualified));
}

}  // namespace engine::server::service::udp

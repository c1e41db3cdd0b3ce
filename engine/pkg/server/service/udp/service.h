// UDP service manager: turns a UDP service of the runtime configuration into a tree of UDP
// proxies under weighted round-robin balancers, recording what is wrong with a service on its
// runtime entry.
//
//   service::udp::Manager services(runtime.UDPServices);
//   auto handler = services.BuildUDP(router_ctx, "dns");   // "dns@<router's provider>"
#pragma once

#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/runtime/service_path.h"
#include "engine/pkg/udp/handler.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::server::service::udp {

// Used by the one task applying a configuration; takes no lock.
class Manager {
 public:
  // Keeps a reference: `configs` must outlive the Build calls.
  explicit Manager(const config::runtime::InfoMap<config::runtime::UDPServiceInfo>& configs) : configs_(configs) {}

  // The handler of the service named `name` (qualified with the context's provider when it has
  // none). Fails with "the udp service %q does not exist" (nothing recorded), or with the
  // critical error it records on the service when it has both kinds or none, or on every
  // service of a cycle it closes.
  platform::core::Result<::engine::udp::HandlerPtr> BuildUDP(const platform::core::Context& ctx,
                                                             const std::string& name);

 private:
  const config::runtime::InfoMap<config::runtime::UDPServiceInfo>& configs_;
  // The services the current build is inside of: a reference back to one of them is a cycle.
  config::runtime::ServicePath building_;
};

}  // namespace engine::server::service::udp

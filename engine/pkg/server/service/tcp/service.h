// TCP service manager: turns a TCP service of the runtime configuration into a tree of TCP
// proxies under weighted round-robin balancers, recording what is wrong with a service on its
// runtime entry.
//
//   service::tcp::Manager services(runtime.TCPServices);
//   auto handler = services.BuildTCP(router_ctx, "db");   // "db@<router's provider>"
#pragma once

#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/runtime/service_path.h"
#include "engine/pkg/tcp/handler.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::server::service::tcp {

// The termination delay, in milliseconds, of a load balancer that sets none.
inline constexpr std::int64_t kDefaultTerminationDelay = 100;

// Used by the one task applying a configuration; takes no lock.
class Manager {
 public:
  // Keeps a reference: `configs` must outlive the Build calls.
  explicit Manager(const config::runtime::InfoMap<config::runtime::TCPServiceInfo>& configs) : configs_(configs) {}

  // The handler of the service named `name` (qualified with the context's provider when it has
  // none). Fails with "the service %q does not exist" (nothing recorded), or with the critical
  // error it records on the service when it has both kinds or none, or on every service of a
  // cycle it closes. Server addresses are resolved now; a server that does not resolve is left
  // out.
  platform::core::Result<::engine::tcp::HandlerPtr> BuildTCP(const platform::core::Context& ctx,
                                                             const std::string& name);

 private:
  const config::runtime::InfoMap<config::runtime::TCPServiceInfo>& configs_;
  // The services the current build is inside of: a reference back to one of them is a cycle.
  config::runtime::ServicePath building_;
};

}  // namespace engine::server::service::tcp

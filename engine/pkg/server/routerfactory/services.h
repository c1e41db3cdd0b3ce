// The service manager factory of the engine (HTTP services and internal services) seen through
// the router factory's small interface.
//
//   auto services = std::make_shared<service::ManagerFactory>(static_config, pool, registry);
//   RouterFactory factory(static_config, NewManagerFactory(services), tls_manager, chain_builder);
#pragma once

#include <memory>

#include "engine/pkg/server/routerfactory/router_factory.h"
#include "engine/pkg/server/service/internal.h"

namespace engine::server::routerfactory {

std::shared_ptr<ManagerFactory> NewManagerFactory(std::shared_ptr<const service::ManagerFactory> factory);

}  // namespace engine::server::routerfactory

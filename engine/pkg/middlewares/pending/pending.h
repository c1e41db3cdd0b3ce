// Temporary stand-in for the server balancer interface of the health checks, which the engine
// core owns and which is not on main yet. Replaced by the owner's interface (same operations)
// once it lands; nothing else is defined here.
#pragma once

#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"

namespace engine::middlewares::pending {

// The server balancer as the health checks see it: its server list and its own serving.
class BalancerHandler : public platform::http::Handler {
 public:
  virtual std::vector<platform::http::URL> Servers() const = 0;
};

}  // namespace engine::middlewares::pending

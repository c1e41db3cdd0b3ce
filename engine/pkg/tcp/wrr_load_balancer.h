// WRRLoadBalancer: picks one child handler per connection by interleaved weighted round robin
// (weights 3 and 1 give first, first, first, second, ...). Children are added while building;
// selection takes the balancer's lock.
//
//   auto lb = std::make_shared<tcp::WRRLoadBalancer>();
//   lb->AddWeightServer(proxy_a, 3);
//   lb->AddWeightServer(proxy_b, std::nullopt);   // weight 1
#pragma once

#include <optional>

#include "engine/pkg/tcp/handler.h"
#include "platform/core/result.h"
#include "platform/core/weighted_round_robin.h"

namespace engine::tcp {

class WRRLoadBalancer final : public Handler {
 public:
  void AddServer(HandlerPtr handler) { AddWeightServer(std::move(handler), 1); }
  // A weight of 0 stays 0 (never picked while another child has weight); negative weights
  // count as 0.
  void AddWeightServer(HandlerPtr handler, std::optional<std::int64_t> weight) {
    servers_.Add(std::move(handler), weight.value_or(1));
  }

  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

  // The next pick; fails with "no servers in the pool" or "all servers have 0 weight".
  platform::core::Result<HandlerPtr> Next() { return servers_.Next(); }

 private:
  platform::core::WeightedRoundRobin<HandlerPtr> servers_;
};

}  // namespace engine::tcp

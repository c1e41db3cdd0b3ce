// WRRLoadBalancer: picks one child handler per connection by interleaved weighted round robin
// (weights 3 and 1 give first, first, first, second, ...). Children are added while building;
// selection takes the balancer's lock.
//
//   auto lb = std::make_shared<tcp::WRRLoadBalancer>();
//   lb->AddWeightServer(proxy_a, 3);
//   lb->AddWeightServer(proxy_b, std::nullopt);   // weight 1
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "engine/pkg/tcp/handler.h"
#include "platform/core/result.h"

namespace engine::tcp {

class WRRLoadBalancer final : public Handler {
 public:
  void AddServer(HandlerPtr handler) { AddWeightServer(std::move(handler), 1); }
  // A weight of 0 stays 0 (never picked while another child has weight); negative weights
  // count as 0.
  void AddWeightServer(HandlerPtr handler, std::optional<std::int64_t> weight);

  asio::awaitable<void> ServeTCP(WriteCloserPtr conn) override;

  // The next pick; fails with "no servers in the pool" or "all servers have 0 weight".
  platform::core::Result<HandlerPtr> Next();

 private:
  struct Server {
    HandlerPtr handler;
    std::int64_t weight;
  };
  std::int64_t MaxWeight() const;
  std::int64_t WeightGcd() const;

  std::vector<Server> servers_;
  std::mutex lock_;
  std::int64_t currentWeight_ = 0;
  std::int64_t index_ = -1;
};

}  // namespace engine::tcp

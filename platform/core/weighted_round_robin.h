// Interleaved weighted round robin over handlers of any kind (TCP, UDP): weights 3 and 1 give
// first, first, first, second, first, ... Handlers are added while building; Next takes the
// lock, so picks may come from any thread.
//
//   core::WeightedRoundRobin<HandlerPtr> wrr;
//   wrr.Add(proxy_a, 3);
//   auto next = wrr.Next();  // proxy_a, or "no servers in the pool"
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/core/result.h"

namespace platform::core {

template <typename Handler>
class WeightedRoundRobin {
 public:
  // A weight below 0 counts as 0: never picked while another handler has weight.
  void Add(Handler handler, std::int64_t weight) {
    servers_.push_back(Server{std::move(handler), std::max<std::int64_t>(weight, 0)});
  }

  bool empty() const { return servers_.empty(); }

  // The next pick; fails with "no servers in the pool" or "all servers have 0 weight".
  Result<Handler> Next() {
    std::lock_guard lock(lock_);
    if (servers_.empty()) return Failf("no servers in the pool");
    const std::int64_t g = WeightGcd();
    const std::int64_t m = MaxWeight();
    const auto n = static_cast<std::int64_t>(servers_.size());
    while (true) {
      index_ = (index_ + 1) % n;
      if (index_ == 0) {
        currentWeight_ -= g;
        if (currentWeight_ <= 0) {
          currentWeight_ = m;
          if (m == 0) return Failf("all servers have 0 weight");
        }
      }
      const auto& s = servers_[static_cast<std::size_t>(index_)];
      if (s.weight >= currentWeight_) return s.handler;
    }
  }

 private:
  struct Server {
    Handler handler;
    std::int64_t weight;
  };

  std::int64_t MaxWeight() const {
    std::int64_t m = 0;
    for (const auto& s : servers_) m = std::max(m, s.weight);
    return m;
  }

  std::int64_t WeightGcd() const {
    std::int64_t g = servers_.front().weight;
    for (std::size_t i = 1; i < servers_.size(); ++i) g = std::gcd(g, servers_[i].weight);
    return g;
  }

  std::vector<Server> servers_;
  std::mutex lock_;
  std::int64_t currentWeight_ = 0;
  std::int64_t index_ = -1;
};

}  // namespace platform::core

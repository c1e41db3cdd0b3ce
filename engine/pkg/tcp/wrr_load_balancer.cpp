#include "engine/pkg/tcp/wrr_load_balancer.h"

#include <algorithm>
#include <numeric>

#include "engine/pkg/log/log.h"

namespace engine::tcp {

void WRRLoadBalancer::AddWeightServer(HandlerPtr handler, std::optional<std::int64_t> weight) {
  servers_.push_back(Server{std::move(handler), std::max<std::int64_t>(weight.value_or(1), 0)});
}

std::int64_t WRRLoadBalancer::MaxWeight() const {
  std::int64_t m = 0;
  for (const auto& s : servers_) m = std::max(m, s.weight);
  return m;
}

std::int64_t WRRLoadBalancer::WeightGcd() const {
  std::int64_t g = servers_.front().weight;
  for (std::size_t i = 1; i < servers_.size(); ++i) g = std::gcd(g, servers_[i].weight);
  return g;
}

platform::core::Result<HandlerPtr> WRRLoadBalancer::Next() {
  std::lock_guard l(lock_);
  if (servers_.empty()) return platform::core::Failf("no servers in the pool");
  std::int64_t g = WeightGcd();
  std::int64_t m = MaxWeight();
  auto n = static_cast<std::int64_t>(servers_.size());
  while (true) {
    index_ = (index_ + 1) % n;
    if (index_ == 0) {
      currentWeight_ -= g;
      if (currentWeight_ <= 0) {
        currentWeight_ = m;
        if (m == 0) return platform::core::Failf("all servers have 0 weight");
      }
    }
    const auto& s = servers_[static_cast<std::size_t>(index_)];
    if (s.weight >= currentWeight_) return s.handler;
  }
}

asio::awaitable<void> WRRLoadBalancer::ServeTCP(WriteCloserPtr conn) {
  if (servers_.empty()) {
    log::Error("no available server");
    conn->Close();
    co_return;
  }
  auto next = Next();
  if (!next) {
    log::Errorf("Error during load balancing: {}", next.error().What());
    conn->Close();
    co_return;
  }
  co_await (*next)->ServeTCP(std::move(conn));
}

}  // namespace engine::tcp

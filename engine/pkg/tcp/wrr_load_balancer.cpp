#include "engine/pkg/tcp/wrr_load_balancer.h"

#include "engine/pkg/log/log.h"

namespace engine::tcp {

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

#include "engine/pkg/tcp/wrr_load_balancer.h"

#include "engine/pkg/log/log.h"

namespace engine::tcp {

// The picked child's coroutine, without a frame of the balancer's around it for the whole
// connection: the routed connection holds this balancer (and so its children) for the call.
asio::awaitable<void> WRRLoadBalancer::ServeTCP(WriteCloserPtr conn) {
  if (servers_.empty()) {
    log::Error("no available server");
    conn->Close();
    return Served();
  }
  auto next = Next();
  if (!next) {
    log::Errorf("Error during load balancing: {}", next.error().What());
    conn->Close();
    return Served();
  }
  return (*next)->ServeTCP(std::move(conn));
}

}  // namespace engine::tcp

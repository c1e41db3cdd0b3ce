// UDP handlers: what serves a flow. A handler takes the flow over and closes it when done.
// Services are trees of handlers: Proxy relays to one backend, WRRLoadBalancer picks a child
// per flow, HandlerSwitcher holds an entry point's current handler.
//
//   auto lb = std::make_shared<WRRLoadBalancer>();
//   lb->AddWeightedServer(std::make_shared<Proxy>("127.0.0.1:5353"), 2);
//   switcher.Switch(lb);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/safe/safe.h"
#include "engine/pkg/udp/conn.h"
#include "platform/core/weighted_round_robin.h"

namespace engine::udp {

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves the flow on the flow's executor until it is done with it; closes it.
  virtual asio::awaitable<void> ServeUDP(ConnPtr conn) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Relays datagrams between a flow and one backend address ("host:port"), resolved per flow.
class Proxy final : public Handler {
 public:
  explicit Proxy(std::string target) : target_(std::move(target)) {}
  asio::awaitable<void> ServeUDP(ConnPtr conn) override;
  const std::string& Target() const { return target_; }

 private:
  std::string target_;
};

// An entry point's current handler; a flow keeps the handler current when it arrived.
class HandlerSwitcher final : public Handler {
 public:
  // Closes the flow while no handler is set.
  asio::awaitable<void> ServeUDP(ConnPtr conn) override;
  void Switch(HandlerPtr handler) { handler_.Set(std::move(handler)); }

 private:
  safe::Safe<HandlerPtr> handler_;
};

// Interleaved weighted round robin over child handlers, one pick per flow. Children are added
// only while building; the selection state is shared by every flow under a lock.
class WRRLoadBalancer final : public Handler {
 public:
  asio::awaitable<void> ServeUDP(ConnPtr conn) override;
  void AddServer(HandlerPtr handler);
  // A weight below 0 counts as 0 (never picked while another child has weight).
  void AddWeightedServer(HandlerPtr handler, std::optional<int> weight);

  // The next child: "no servers in the pool" or "all servers have 0 weight" when none can be.
  core::Result<HandlerPtr> Next() { return servers_.Next(); }

 private:
  core::WeightedRoundRobin<HandlerPtr> servers_;
};

}  // namespace engine::udp

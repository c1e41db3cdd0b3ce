// Test helpers of the controller-side loops: a node lister over a fixed list, and the nodes in it.
//
//   testing::FixedNodes nodes;
//   nodes.nodes.push_back(testing::ProxyNode("p1"));
//   Manager manager(&dyn, &nodes, logger);
#pragma once

#include <string>
#include <vector>

#include "pkg/distributed/distributed.h"

namespace ombrix::distributed::testing {

// A node of the given id, READY or DOWN.
inline platform::orchestration::api::Node ProxyNode(const std::string& id, bool ready = true) {
  platform::orchestration::api::Node n;
  n.set_id(id);
  n.mutable_status()->set_state(ready ? platform::orchestration::api::NodeStatus::READY
                                      : platform::orchestration::api::NodeStatus::DOWN);
  return n;
}

// Lists `nodes` whatever the roles asked for.
class FixedNodes final : public NodeLister {
 public:
  std::vector<platform::orchestration::api::Node> nodes;
  platform::core::Result<std::vector<platform::orchestration::api::Node>> GetNodes(
      const platform::core::Context&, const std::vector<std::string>&) override {
    return nodes;
  }
};

}  // namespace ombrix::distributed::testing

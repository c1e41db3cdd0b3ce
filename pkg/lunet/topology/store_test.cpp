#include "pkg/lunet/topology/store.h"

#include <gtest/gtest.h>

namespace ombrix::lunet::topology {
namespace {

using ::mesh::topology::Key;
using ::mesh::topology::Pod;
using ::mesh::topology::Service;

TEST(TopologyStore, HoldsTheLastUpdate) {
  Store store;
  EXPECT_TRUE(store.Get().Services.empty()) << "empty before the first update";
  Topology first;
  first.Services[Key{"web", "shop"}] = Service{.Name = "web", .Namespace = "shop"};
  store.Update(first);
  const Topology held = store.Get();
  Topology second;
  second.Pods[Key{"web-1", "shop"}] = Pod{};
  store.Update(second);
  EXPECT_TRUE(held.Services.contains(Key{"web", "shop"})) << "what a reader got stays as it was";
  EXPECT_TRUE(store.Get().Services.empty());
  EXPECT_EQ(store.Get().Pods.size(), 1u);
}

}  // namespace
}  // namespace ombrix::lunet::topology

/*
 * Tests the topology store alone and then behind the "meshtopology" task controller that feeds it.
 * The first test updates the store directly; the second wraps topologies as JSON in tasks and
 * passes them to the controller factory, which decodes them and updates the store. Versions and
 * bad payloads matter only on that second path.
 */
#include "pkg/lunet/topology/store.h"

#include <gtest/gtest.h>

#include "pkg/service/propagate/controllers.h"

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
  // This copy is taken before the second update, to prove that a reader's topology doesn't change
  // under it.
  const Topology held = store.Get();
  Topology second;
  // The second topology has a pod and no services, so a store that merged updates would still show
  // "web".
  second.Pods[Key{"web-1", "shop"}] = Pod{};
  store.Update(second);
  EXPECT_TRUE(held.Services.contains(Key{"web", "shop"})) << "what a reader got stays as it was";
  EXPECT_TRUE(store.Get().Services.empty());
  EXPECT_EQ(store.Get().Pods.size(), 1u);
}

// A "meshtopology" task of one service at `version` carrying `payload`.
platform::orchestration::api::Task topologyStoreTask(const std::string& payload, std::uint64_t version) {
  platform::orchestration::api::Task task;
  task.set_service_id("meshtopology-ingress");
  task.set_spec_version(version);
  task.mutable_spec()->mutable_generic()->mutable_payload()->set_value(payload);
  return task;
}

TEST(TopologyStore, MeshTopologyTasksReplaceItWithTheNewestTopology) {
  Store store;
  cluster::Executor executor({}, {});
  platform::orchestration::exec::ConfigSet configs;
  // The factory is called for all three tasks below, so the version gate it was given sees them in
  // sequence.
  auto factory = service::propagate::NewMeshTopologyControllerFactory(
      store, std::make_shared<service::propagate::VersionGate>(), engine::log::Logger::New());

  Topology newer;
  newer.Services[Key{"web", "shop"}] = Service{.Name = "web", .Namespace = "shop"};
  Topology older;
  older.Pods[Key{"web-1", "shop"}] = Pod{};

  // Version 2 arrives first and version 1 after it. The late task must still succeed: being
  // outdated is no error, it just changes nothing.
  ASSERT_TRUE(factory(topologyStoreTask(::mesh::topology::MarshalJSON(newer), 2), executor, configs));
  EXPECT_TRUE(store.Get().Services.contains(Key{"web", "shop"}));
  ASSERT_TRUE(factory(topologyStoreTask(::mesh::topology::MarshalJSON(older), 1), executor, configs));
  EXPECT_TRUE(store.Get().Pods.empty()) << "an older task never overwrites a newer topology";

  // Version 3 is newer than the accepted one, so this task can't be passed over as outdated and
  // its payload has to be decoded.
  auto bad = factory(topologyStoreTask("not json", 3), executor, configs);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("unable to unmarshal task payload: ")) << bad.error().What();
  EXPECT_TRUE(store.Get().Services.contains(Key{"web", "shop"})) << "a failed task leaves the topology held";
}

}  // namespace
}  // namespace ombrix::lunet::topology

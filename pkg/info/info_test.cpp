/*
 * Checks how cluster node records become Node values, how an Info survives a trip through JSON,
 * and how the platform is chosen from environment variables and a fake container engine. The first
 * two tests build their records with one helper and pass them through toNode. The last test drives
 * DetectPlatform through process-wide environment variables, so each row sets or clears all three
 * of them before the call. It ends with the Store, before and after one update.
 */
#include "pkg/info/info.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "platform/docker/fake_engine_testing.h"

namespace ombrix::info {
namespace {

namespace api = platform::orchestration::api;

// An absent role leaves out the whole description, hostname included, so toNode has only the spec
// name to fall back on. An absent manager leaves out the manager status, which is what makes the
// record a worker; leader counts only when manager is given.
api::Node infoNodeRecord(std::optional<std::string> role, api::NodeStatus::State state,
                         std::optional<api::RaftMemberStatus> manager, bool leader = false) {
  api::Node n;
  n.set_id("n1");
  n.mutable_spec()->mutable_annotations()->set_name("spec-name");
  n.mutable_spec()->set_membership(api::NodeSpec::ACCEPTED);
  n.mutable_status()->set_state(state);
  n.mutable_status()->set_addr("192.0.2.1");
  if (role) {
    n.mutable_description()->set_hostname("host1");
    (*n.mutable_description()->mutable_engine()->mutable_labels())["role"] = *role;
  }
  if (manager) {
    n.mutable_spec()->set_desired_role(api::MANAGER);
    n.mutable_manager_status()->set_reachability(*manager);
    n.mutable_manager_status()->set_leader(leader);
  }
  return n;
}

TEST(InfoTest, NodesAreDescribedByRoleAndState) {
  struct Case {
    std::string name;
    api::Node record;
    std::string nodeName, role, status, reachability;
    bool leader;
  };
  // Status combines two sources: a manager that is READY but UNREACHABLE is expected as UNKNOWN,
  // while a worker's status follows its state alone. A DISCONNECTED state also gives UNKNOWN, and
  // a role label outside the known ones gives the role "Unknown" but keeps the hostname.
  const Case cases[] = {
      {"ingress worker", infoNodeRecord("ingress", api::NodeStatus::READY, std::nullopt), "host1", "Proxy / Ingress",
       "READY", "", false},
      {"leading controller", infoNodeRecord("controller", api::NodeStatus::READY, api::REACHABLE, true), "host1",
       "Controller", "READY", "REACHABLE", true},
      {"unreachable manager", infoNodeRecord("controller", api::NodeStatus::READY, api::UNREACHABLE), "host1",
       "Controller", "UNKNOWN", "UNREACHABLE", false},
      {"mesh proxy down", infoNodeRecord("mesh", api::NodeStatus::DOWN, std::nullopt), "host1", "Proxy / Mesh", "DOWN",
       "", false},
      {"no description", infoNodeRecord(std::nullopt, api::NodeStatus::DISCONNECTED, std::nullopt), "spec-name",
       "Unknown", "UNKNOWN", "", false},
      {"other role label", infoNodeRecord("batch", api::NodeStatus::READY, std::nullopt), "host1", "Unknown", "READY",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = toNode(c.record);
    EXPECT_EQ(n.Name, c.nodeName);
    EXPECT_EQ(n.Role, c.role);
    EXPECT_EQ(n.Status, c.status);
    EXPECT_EQ(n.RaftReachability, c.reachability);
    EXPECT_EQ(n.IsLeader, c.leader);
    EXPECT_EQ(n.Membership, "ACCEPTED");
    EXPECT_EQ(n.IP, "192.0.2.1");
  }
}

TEST(InfoTest, WorkerJSONLeavesOutManagerKeys) {
  auto record = infoNodeRecord("ingress", api::NodeStatus::READY, std::nullopt);
  // 1700000000 seconds is 2023-11-14T22:13:20 UTC, and 120000000 nanoseconds is 0.12 s. The
  // expected text ends in ".12Z", so trailing zeros of the fraction are dropped.
  record.mutable_meta()->mutable_created_at()->set_seconds(1700000000);
  record.mutable_meta()->mutable_created_at()->set_nanos(120000000);
  Info info;
  info.Nodes.push_back(toNode(record));
  info.Platform = "OnPremise";
  const std::string json = ::engine::config::parser::MarshalJSON(info);
  EXPECT_EQ(json.find("raftReachability"), std::string::npos) << json;
  EXPECT_EQ(json.find("isLeader"), std::string::npos) << json;
  EXPECT_NE(json.find("\"createdAt\":\"2023-11-14T22:13:20.12Z\""), std::string::npos) << json;
  Info back;
  ASSERT_TRUE(::engine::config::parser::UnmarshalJSON(json, back));
  // The keys left out of the JSON must come back as the empty string and false, or this comparison
  // of all fields fails.
  EXPECT_EQ(back, info);
}

TEST(InfoTest, PlatformAndStore) {
  platform::docker::testing::FakeEngine engine;
  const std::string missing = "unix://" + engine.SocketPath() + ".missing";
  struct Case {
    std::string name;
    std::string kubeHost, kubePort, dockerHost;
    int serviceListFailure;  // a status the engine answers the service listing with; 0: none
    std::string want;
  };
  // The rows follow the order of detection: the pod variables win even though the engine would
  // answer, and one of them alone does not count. After that the engine decides, and a refused
  // listing, a missing socket or an address it can't be reached at all end in OnPremise rather
  // than an error.
  for (const auto& c : std::vector<Case>{
           {"pod", "10.0.0.1", "443", engine.Host(), 0, "Kubernetes"},
           {"swarm manager", "", "", engine.Host(), 0, "Swarm"},
           {"half the pod variables", "10.0.0.1", "", engine.Host(), 0, "Swarm"},
           {"engine without swarm", "", "", engine.Host(), 503, "OnPremise"},
           {"no engine", "", "", missing, 0, "OnPremise"},
           {"unusable engine address", "", "", "npipe:////./pipe/docker_engine", 0, "OnPremise"},
       }) {
    SCOPED_TRACE(c.name);
    // An empty value unsets the variable instead of setting it to "", so nothing from the previous
    // row leaks into the next one.
    auto set = [](const char* name, const std::string& v) { v.empty() ? unsetenv(name) : setenv(name, v.c_str(), 1); };
    set("KUBERNETES_SERVICE_HOST", c.kubeHost);
    set("KUBERNETES_SERVICE_PORT", c.kubePort);
    set("DOCKER_HOST", c.dockerHost);
    if (c.serviceListFailure) engine.FailNext("/services", c.serviceListFailure);
    EXPECT_EQ(DetectPlatform(), c.want);
  }
  // The environment belongs to the whole process, so it is cleared for the tests that run after
  // this one.
  for (const char* name : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "DOCKER_HOST"}) unsetenv(name);

  Store store;
  EXPECT_EQ(store.Get(), Info{}) << "empty before the first update";
  Info info;
  info.Platform = "Swarm";
  store.Update(info);
  EXPECT_EQ(store.Get().Platform, "Swarm");
}

}  // namespace
}  // namespace ombrix::info

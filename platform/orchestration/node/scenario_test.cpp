// Managers and workers on loopback running services end to end: global and replicated
// services, an update with referenced records, a late joiner, the loss of the leader and its
// return, and a clean stop of every node.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/node/node.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"
#include "platform/orchestration/testing/executor.h"

namespace platform::orchestration::node {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::LocalCluster;
using testing::RecordingExecutor;
using Labels = std::map<std::string, std::string>;

// The `mutable_` accessors called for their effect alone, such as mutable_global() and
// mutable_update(), make an empty submessage present, which selects global mode and includes an
// update policy with default values.
api::ServiceSpec GlobalSpec(std::string payload, std::vector<std::string> config_ids = {}) {
  api::ServiceSpec s;
  s.mutable_annotations()->set_name("static-ingress");
  s.mutable_global();
  auto* task = s.mutable_task();
  task->mutable_generic()->set_kind("record");
  task->mutable_generic()->mutable_payload()->set_type_url("type.ombrix/payload");
  task->mutable_generic()->mutable_payload()->set_value(std::move(payload));
  task->mutable_restart()->set_condition(api::RestartPolicy::ON_FAILURE);
  task->mutable_placement()->add_constraints("engine.labels.role==ingress");
  // References are added in the order of the IDs, and the test later compares the received records
  // in that same order.
  for (auto& id : config_ids) {
    auto* ref = task->add_configs();
    ref->set_config_id(std::move(id));
    ref->set_type(api::ConfigReference::CONFIG);
  }
  s.mutable_update();
  return s;
}

// The constructor only fills in settings and starts nothing, so the test decides when each manager
// comes up. The helpers below look for a running manager on each call, which keeps them usable
// after one is killed.
class Scenario {
 public:
  Scenario() : cluster(3) {
    for (int i = 0; i < 3; ++i) {
      auto& s = cluster.Settings(i);
      s.executor = &manager_exec[i];
      s.heartbeat_period = 1s;
      s.restart_delay = 1s;
    }
  }

  // A control client on a running manager.
  std::unique_ptr<api::Control::Stub> Control() {
    // A stopped manager has a null Get(), so this takes the first one running. The helpers
    // dereference the result directly, so at least one manager must be up when they are called.
    for (int i = 0; i < 3; ++i) {
      if (cluster.Get(i) != nullptr) return cluster.Control(i);
    }
    return nullptr;
  }

  // A failed call gives an empty list, which lets a polling condition simply try again while
  // leadership changes.
  std::vector<api::Node> Nodes() {
    api::ListNodesResponse resp;
    auto st = Control()->ListNodes(Call().get(), {}, &resp);
    if (!st.ok()) return {};
    return {resp.nodes().begin(), resp.nodes().end()};
  }

  std::optional<api::Node> NodeById(const std::string& id) {
    for (auto& n : Nodes()) {
      if (n.id() == id) return n;
    }
    return std::nullopt;
  }

  // Absent both when the call fails and when the name doesn't match exactly one service.
  std::optional<api::Service> Service(const std::string& name) {
    api::ListServicesRequest req;
    req.mutable_filters()->add_names(name);
    api::ListServicesResponse resp;
    if (!Control()->ListServices(Call().get(), req, &resp).ok() || resp.services_size() != 1) return std::nullopt;
    return resp.services(0);
  }

  std::vector<api::Task> Tasks() {
    api::ListTasksResponse resp;
    if (!Control()->ListTasks(Call().get(), {}, &resp).ok()) return {};
    return {resp.tasks().begin(), resp.tasks().end()};
  }

  // A failure is recorded without ending the test, since ASSERT can't be used in a function that
  // returns a value.
  std::string CreateConfig(std::string name, std::string data) {
    api::CreateConfigRequest req;
    req.mutable_spec()->mutable_annotations()->set_name(std::move(name));
    req.mutable_spec()->set_data(std::move(data));
    api::CreateConfigResponse resp;
    auto st = Control()->CreateConfig(Call().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.config().id();
  }

  // Sends the version found in `current`, so the update is accepted only if nobody changed the
  // service since it was read. Callers must fetch the service again after each successful update.
  grpc::Status Update(const api::Service& current, api::ServiceSpec spec, api::UpdateServiceResponse& resp) {
    api::UpdateServiceRequest req;
    req.set_service_id(current.id());
    *req.mutable_service_version() = current.meta().version();
    *req.mutable_spec() = std::move(spec);
    return Control()->UpdateService(Call().get(), req, &resp);
  }

  // False as well when the service can't be read, so a poll goes on through a short loss of
  // contact.
  bool UpdateCompleted(const std::string& name) {
    auto s = Service(name);
    return s && s->update_status().state() == api::UpdateStatus::COMPLETED;
  }

  // `via` is the index of the manager to join through, which must be running. The node is returned
  // even when its start failed; the failure is then already recorded.
  std::unique_ptr<Node> StartWorker(const std::string& name, RecordingExecutor& exec, const std::string& token,
                                    int via) {
    auto n = std::make_unique<Node>(WorkerSettings{
        .name = name,
        .state_dir = (cluster.Root() / name).string(),
        .join_address = cluster.PeerAddress(via),
        .join_token = token,
        .executor = &exec,
    });
    auto st = StartAndWait(*n);
    EXPECT_TRUE(st) << st.error().What();
    return n;
  }

  // Labelled controller, so the ingress constraint keeps the global service off the managers.
  // Declared before `cluster`, which holds pointers to these and is therefore destroyed first.
  RecordingExecutor manager_exec[3] = {RecordingExecutor(Labels{{"role", "controller"}}),
                                       RecordingExecutor(Labels{{"role", "controller"}}),
                                       RecordingExecutor(Labels{{"role", "controller"}})};
  LocalCluster cluster;
};

// False before the executor has received its first task, when Last() has no value.
bool HasPayload(const RecordingExecutor& e, const std::string& payload) {
  auto last = e.Last();
  return last && last->payload == payload;
}

// Each step builds on the cluster the previous one left, so conditions that later steps rely on
// use ASSERT and end the test at once.
TEST(Scenario, ManagersAndWorkersRunServicesThroughTheLossOfTheLeader) {
  Scenario sc;
  auto& c = sc.cluster;

  // 1. The first manager bootstraps; the cluster has one leader and both tokens parse.
  auto st = c.Start(0);
  ASSERT_TRUE(st) << st.error().What();
  api::ListClustersResponse clusters;
  ASSERT_TRUE(c.Control(0)->ListClusters(Call().get(), {}, &clusters).ok());
  ASSERT_EQ(clusters.clusters_size(), 1);
  // Refers into `clusters`, which must stay alive as long as workers join with these tokens, the
  // last time in step 5.
  const auto& tokens = clusters.clusters(0).root_ca().join_tokens();
  auto manager_token = ca::ParseJoinToken(tokens.manager());
  auto worker_token = ca::ParseJoinToken(tokens.worker());
  ASSERT_TRUE(manager_token && worker_token);
  EXPECT_EQ(manager_token->role, api::MANAGER);
  EXPECT_EQ(worker_token->role, api::WORKER);

  // 2. Two more managers join with the manager token: three managers, one leader.
  for (int i : {1, 2}) {
    st = c.JoinAndStart(i, 0);
    ASSERT_TRUE(st) << st.error().What();
  }
  ASSERT_TRUE(Eventually([&] {
    auto nodes = sc.Nodes();
    // Both counters add up booleans, one per node. The three facts are judged on a single reply,
    // so they have to hold together rather than one after the other.
    int leaders = 0, reachable = 0;
    for (const auto& n : nodes) {
      leaders += n.manager_status().leader();
      reachable += n.manager_status().reachability() == api::REACHABLE;
    }
    return nodes.size() == 3 && leaders == 1 && reachable == 3;
  }));

  // 3. A worker joins with the worker token and becomes ready.
  RecordingExecutor w1_exec(Labels{{"role", "ingress"}, {"distributed-port", "8484"}});
  auto w1 = sc.StartWorker("worker1", w1_exec, tokens.worker(), 0);
  ASSERT_TRUE(w1->Ready());
  ASSERT_TRUE(Eventually([&] {
    auto n = sc.NodeById(w1->NodeId());
    return n && n->status().state() == api::NodeStatus::READY && n->role() == api::WORKER &&
           n->status().addr() == "127.0.0.1" && n->description().engine().labels().count("distributed-port") == 1;
  }));

  // 4. A global service for the ingress role reaches the worker only; its update brings the
  // new payload and both referenced records, and keeps the previous spec.
  api::CreateServiceRequest create;
  *create.mutable_spec() = GlobalSpec("p1");
  api::CreateServiceResponse created;
  auto gst = sc.Control()->CreateService(Call().get(), create, &created);
  ASSERT_TRUE(gst.ok()) << gst.error_message();
  ASSERT_TRUE(Eventually([&] { return HasPayload(w1_exec, "p1"); }));
  // Their role=controller label fails the constraint, so the managers' executors must have
  // recorded nothing.
  for (const auto& e : sc.manager_exec) EXPECT_TRUE(e.Records().empty());

  std::string r1 = sc.CreateConfig("chunk-1", "part one");
  std::string r2 = sc.CreateConfig("chunk-2", "part two");
  // Kept for two updates: its version is current for the first and outdated for the second, which
  // must then be refused.
  auto before = sc.Service("static-ingress");
  ASSERT_TRUE(before);
  api::UpdateServiceResponse updated;
  gst = sc.Update(*before, GlobalSpec("p2", {r1, r2}), updated);
  ASSERT_TRUE(gst.ok()) << gst.error_message();
  // The reply already says UPDATING, so the wait below can't be met by a state from before this
  // update.
  EXPECT_EQ(updated.service().update_status().state(), api::UpdateStatus::UPDATING);
  ASSERT_TRUE(Eventually([&] { return sc.UpdateCompleted("static-ingress"); }));
  ASSERT_TRUE(HasPayload(w1_exec, "p2"));
  EXPECT_EQ(w1_exec.Last()->configs, (std::vector<std::string>{"part one", "part two"}));
  auto after = sc.Service("static-ingress");
  EXPECT_EQ(after->previous_spec().task().generic().payload().value(), "p1");
  // The update to p2 has moved the version on, so sending `before` again must fail and leave p2 in
  // place.
  gst = sc.Update(*before, GlobalSpec("stale"), updated);
  EXPECT_EQ(gst.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(gst.error_message(), "update out of sequence");

  // 5. A worker that joins later gets the current payload without a new update.
  RecordingExecutor w2_exec(Labels{{"role", "ingress"}});
  // Joins through manager 1, so that joining is also tried away from the manager that bootstrapped
  // the cluster.
  auto w2 = sc.StartWorker("worker2", w2_exec, tokens.worker(), 1);
  ASSERT_TRUE(Eventually([&] { return HasPayload(w2_exec, "p2"); }));
  EXPECT_EQ(w2_exec.Last()->configs, (std::vector<std::string>{"part one", "part two"}));
  // An unchanged spec version shows that the new worker was served from the existing spec.
  EXPECT_EQ(sc.Service("static-ingress")->spec_version(), after->spec_version());

  // 6. A replicated task that loops in Wait on a manager survives the loss of the leader.
  api::ServiceSpec loop;
  loop.mutable_annotations()->set_name("provider");
  loop.mutable_replicated()->set_replicas(1);
  loop.mutable_task()->mutable_generic()->set_kind("loop");
  // Limits the task to managers, so killing the leader leaves two nodes that can take it over.
  loop.mutable_task()->mutable_placement()->add_constraints("node.role==manager");
  loop.mutable_update();
  *create.mutable_spec() = loop;
  gst = sc.Control()->CreateService(Call().get(), create, &created);
  ASSERT_TRUE(gst.ok()) << gst.error_message();
  const std::string loop_id = created.service().id();
  // Returns the node of the looping task, or an empty string. Both states must be RUNNING: the
  // desired one leaves out a task that is being replaced though it last reported running, the
  // actual one a replacement that hasn't started yet.
  auto running_on = [&]() -> std::string {
    for (const auto& t : sc.Tasks()) {
      if (t.service_id() == loop_id && t.desired_state() == api::RUNNING && t.status().state() == api::RUNNING) {
        return t.node_id();
      }
    }
    return {};
  };
  ASSERT_TRUE(Eventually([&] { return !running_on().empty(); }));
  int leader = c.Leader();
  ASSERT_GE(leader, 0);
  // Read before the kill, because Get() gives null for a manager that isn't running.
  const std::string killed = c.Get(leader)->NodeId();
  c.Kill(leader);
  // Waits for the whole failover in one condition: another manager leads, the killed one is DOWN,
  // both workers are READY, and the task runs elsewhere. If the task was not on the leader to
  // begin with, the last part holds without a move.
  ASSERT_TRUE(Eventually([&] {
    int l = c.Leader();
    if (l < 0 || l == leader) return false;
    auto old = sc.NodeById(killed);
    auto n1 = sc.NodeById(w1->NodeId());
    auto n2 = sc.NodeById(w2->NodeId());
    std::string on = running_on();
    return old && old->status().state() == api::NodeStatus::DOWN && n1 &&
           n1->status().state() == api::NodeStatus::READY && n2 && n2->status().state() == api::NodeStatus::READY &&
           !on.empty() && on != killed;
  }));
  EXPECT_TRUE(w1->Ready() && w2->Ready());
  // The cluster's records said where the task runs; this asks the executors themselves. Exactly
  // one loop among the two survivors means that the task was neither lost nor started twice.
  ASSERT_TRUE(Eventually([&] {
    int looping = 0;
    for (int i = 0; i < 3; ++i) {
      if (i != leader) looping += sc.manager_exec[i].Looping();
    }
    return looping == 1;
  }));

  // 7. An update through a surviving manager reaches both workers and completes.
  before = sc.Service("static-ingress");
  ASSERT_TRUE(before);
  gst = sc.Update(*before, GlobalSpec("p3", {r1}), updated);
  ASSERT_TRUE(gst.ok()) << gst.error_message();
  ASSERT_TRUE(Eventually([&] { return HasPayload(w1_exec, "p3") && HasPayload(w2_exec, "p3"); }));
  ASSERT_TRUE(Eventually([&] { return sc.UpdateCompleted("static-ingress"); }));

  // 8. The killed manager restarts on its directory: three reachable managers again.
  st = c.Start(leader);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(Eventually([&] {
    auto nodes = sc.Nodes();
    int reachable = 0, ready = 0;
    for (const auto& n : nodes) {
      // Workers are left out, so that their READY state doesn't add to a count meant for the three
      // managers.
      if (n.role() != api::MANAGER) continue;
      reachable += n.manager_status().reachability() == api::REACHABLE;
      ready += n.status().state() == api::NodeStatus::READY;
    }
    return reachable == 3 && ready == 3;
  }));

  // 9. Every node stops cleanly.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 60s);
  // Workers stop first, while the managers they report to are still running.
  for (auto* w : {w1.get(), w2.get()}) {
    EXPECT_TRUE(w->Stop(ctx));
    EXPECT_TRUE(w->Wait(ctx));
  }
  for (int i = 0; i < 3; ++i) {
    // Also confirms that the restarted manager is present again before it is dereferenced.
    ASSERT_NE(c.Get(i), nullptr);
    EXPECT_TRUE(c.Get(i)->Stop(ctx));
    EXPECT_FALSE(c.Get(i)->Err().has_value());
  }
  cancel();
}

}  // namespace
}  // namespace platform::orchestration::node

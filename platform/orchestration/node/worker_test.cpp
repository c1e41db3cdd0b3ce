/*
 * Runs worker nodes against a live one-manager cluster and checks what the manager records about
 * them. Each test builds a OneManager, which starts the cluster and fetches its join tokens, then
 * starts nodes whose tasks go to a RecordingExecutor. Services are created through the manager's
 * control API, and since placement, task starts and status reports arrive asynchronously, the
 * tests poll with Eventually for the expected state. Executors are declared before the nodes that
 * point to them, so they are destroyed after them.
 */
#include "platform/orchestration/node/worker.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/orchestration/api/dispatcher.grpc.pb.h"
#include "platform/orchestration/crypto/crypto.h"
#include "platform/orchestration/node/node.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"
#include "platform/orchestration/testing/executor.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::LocalCluster;
using testing::RecordingExecutor;
using Labels = std::map<std::string, std::string>;

// Builds a service spec whose form depends on replicas: 0 makes a global service, anything else a
// replicated one with that count. Spec("loop", "loop", 1) asks for one replica of kind "loop".
api::ServiceSpec Spec(std::string name, std::string kind, std::uint64_t replicas, std::string payload = "") {
  api::ServiceSpec s;
  s.mutable_annotations()->set_name(std::move(name));
  // Restarting on failure lets a task that completes stay complete, while a rejected one is still
  // replaced. The first test counts on both.
  if (replicas == 0) {
    s.mutable_global();
    s.mutable_task()->mutable_restart()->set_condition(api::RestartPolicy::ON_FAILURE);
  } else {
    s.mutable_replicated()->set_replicas(replicas);
  }
  s.mutable_task()->mutable_generic()->set_kind(std::move(kind));
  s.mutable_task()->mutable_generic()->mutable_payload()->set_value(std::move(payload));
  // Ties each service to nodes whose executor carries the label role=ingress. A worker labelled
  // otherwise gets none of these tasks.
  s.mutable_task()->mutable_placement()->add_constraints("engine.labels.role==ingress");
  s.mutable_update();
  return s;
}

// One manager, with short heartbeats and restart delays, and its tokens.
class OneManager {
 public:
  // The settings are changed before Start so that the manager comes up with them. A constructor
  // cannot use the ASSERT macros, so a failure here is recorded and the tokens stay empty.
  OneManager() : cluster(1) {
    cluster.Settings(0).heartbeat_period = 1s;
    cluster.Settings(0).restart_delay = 500ms;
    auto st = cluster.Start(0);
    EXPECT_TRUE(st) << st.error().What();
    api::ListClustersResponse clusters;
    EXPECT_TRUE(cluster.Control(0)->ListClusters(Call().get(), {}, &clusters).ok());
    if (clusters.clusters_size() == 1) tokens = clusters.clusters(0).root_ca().join_tokens();
  }

  // The state directory follows from the name, so the same name means the same node directory. An
  // empty token selects the cluster's worker token. The settings keep a pointer to e, which must
  // outlive the node.
  WorkerSettings Worker(std::string name, exec::Executor& e, std::string token = "") {
    return {.name = name,
            .state_dir = (cluster.Root() / name).string(),
            .join_address = cluster.PeerAddress(0),
            .join_token = token.empty() ? tokens.worker() : token,
            .executor = &e};
  }

  std::string Create(api::ServiceSpec spec) {
    api::CreateServiceRequest req;
    *req.mutable_spec() = std::move(spec);
    api::CreateServiceResponse resp;
    auto st = cluster.Control(0)->CreateService(Call().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.service().id();
  }

  std::vector<api::Task> Tasks(const std::string& service_id) {
    api::ListTasksResponse resp;
    std::vector<api::Task> out;
    // A failed listing gives an empty list, the same as a service without tasks.
    if (!cluster.Control(0)->ListTasks(Call().get(), {}, &resp).ok()) return out;
    for (const auto& t : resp.tasks()) {
      if (t.service_id() == service_id) out.push_back(t);
    }
    return out;
  }

  LocalCluster cluster;
  api::JoinTokens tokens;
};

TEST(Workers, TasksFollowTheirDesiredStateAndUnknownKindsRetryWithoutBlocking) {
  OneManager m;
  RecordingExecutor exec(Labels{{"role", "ingress"}});
  Node w(m.Worker("worker1", exec));
  auto st = StartAndWait(w);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(Eventually([&] { return exec.CurrentNode() && exec.CurrentNode()->id() == w.NodeId(); }))
      << "the executor hears its node's record";

  // A kind without a factory is rejected again and again; the other tasks go on.
  std::string mesh = m.Create(Spec("mesh", "mesh", 0));
  std::string loop = m.Create(Spec("loop", "loop", 1));
  std::string record = m.Create(Spec("dynamic-ingress", "record", 0, "d1"));
  // Both known kinds get through while the mesh tasks are being rejected: the one-shot record has
  // run and one loop is in its Wait.
  ASSERT_TRUE(Eventually([&] { return exec.Last() && exec.Last()->payload == "d1" && exec.Looping() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    int rejected = 0;
    for (const auto& t : m.Tasks(mesh)) {
      if (t.status().state() == api::REJECTED) {
        EXPECT_EQ(t.status().err(), "unknown task kind");
        ++rejected;
      }
    }
    // One rejection would show just the first attempt. A second rejected task shows that the
    // manager placed a replacement after it.
    return rejected >= 2;
  }));

  // A new spec ends the looping task's Wait and starts its replacement.
  std::string first_loop;
  // The task's ID is taken before the update, so that the old task and its replacement can be told
  // apart afterwards.
  for (const auto& t : m.Tasks(loop)) {
    if (t.desired_state() == api::RUNNING) first_loop = t.id();
  }
  ASSERT_FALSE(first_loop.empty());
  api::ListServicesRequest by_name;
  by_name.mutable_filters()->add_names("loop");
  api::ListServicesResponse listed;
  ASSERT_TRUE(m.cluster.Control(0)->ListServices(Call().get(), by_name, &listed).ok());
  api::UpdateServiceRequest update;
  update.set_service_id(loop);
  *update.mutable_service_version() = listed.services(0).meta().version();
  *update.mutable_spec() = Spec("loop", "loop", 1, "second");
  api::UpdateServiceResponse updated;
  ASSERT_TRUE(m.cluster.Control(0)->UpdateService(Call().get(), update, &updated).ok());
  // The flags start afresh on each poll, so all three conditions must hold in one look. Looping()
  // == 1 adds that the executor has left the old Wait, beyond the manager having recorded the
  // shutdown.
  ASSERT_TRUE(Eventually([&] {
    bool old_stopped = false, new_running = false;
    for (const auto& t : m.Tasks(loop)) {
      if (t.id() == first_loop) old_stopped = t.status().state() == api::SHUTDOWN;
      if (t.id() != first_loop && t.spec_version() == 2) new_running = t.status().state() == api::RUNNING;
    }
    return old_stopped && new_running && exec.Looping() == 1;
  }));

  // Removing the service stops its task and drops it.
  api::RemoveServiceRequest remove;
  remove.set_service_id(loop);
  api::RemoveServiceResponse removed;
  ASSERT_TRUE(m.cluster.Control(0)->RemoveService(Call().get(), remove, &removed).ok());
  ASSERT_TRUE(Eventually([&] { return exec.Looping() == 0 && m.Tasks(loop).empty(); }));
  // The record service restarts on failure only, so its finished task must have left a single
  // record through all the changes above.
  EXPECT_EQ(exec.Records().size(), 1u) << "a complete task is not run again";

  EXPECT_TRUE(w.Stop(core::Context()));
  EXPECT_TRUE(w.Wait(core::Context()));
}

// Covers both sides of the saved state: a refused join leaves no state file, and a node that did
// join comes back from its directory alone.
TEST(Workers, StateIsSavedOnlyAfterAJoinAndARestartKeepsTheNode) {
  OneManager m;
  RecordingExecutor exec(Labels{{"role", "ingress"}});
  struct Case {
    std::string what;
    std::string token;
    std::string error;
  } refused[] = {
      {"manager token", m.tokens.manager(), "unable to start worker: unable to join as a worker with a manager token"},
      {"garbage", "not-a-token", ""},
  };
  for (const auto& k : refused) {
    auto settings = m.Worker("refused", exec, k.token);
    Node n(settings);
    // The deadline bounds a join that would go on retrying instead of failing at once.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 30s);
    auto st = n.Start(ctx);
    cancel();
    ASSERT_FALSE(st) << k.what;
    // An empty expected error means that the start must fail but its wording is not checked.
    if (!k.error.empty()) {
      EXPECT_EQ(st.error().What(), k.error) << k.what;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(settings.state_dir) / kStateFile)) << k.what;
  }

  auto settings = m.Worker("worker1", exec);
  std::string id;
  {
    // The scope destroys the first node before another one opens the same directory.
    Node w(settings);
    auto st = StartAndWait(w);
    ASSERT_TRUE(st) << st.error().What();
    id = w.NodeId();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(settings.state_dir) / kStateFile));
    ASSERT_TRUE(w.Stop(core::Context()));
  }
  // Back on the same directory, without a token: the same node, ready again.
  settings.join_token.clear();
  Node again(settings);
  auto st = StartAndWait(again);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(again.NodeId(), id);
  // A fresh join would show up as a second worker, so the count is checked along with the ID. With
  // exactly one worker, ready describes that one.
  ASSERT_TRUE(Eventually([&] {
    api::ListNodesResponse nodes;
    if (!m.cluster.Control(0)->ListNodes(Call().get(), {}, &nodes).ok()) return false;
    int workers = 0;
    bool ready = false;
    for (const auto& n : nodes.nodes()) {
      if (n.role() != api::WORKER) continue;
      ++workers;
      ready = n.id() == id && n.status().state() == api::NodeStatus::READY;
    }
    return workers == 1 && ready;
  }));
}

// Worker2's label keeps the loop task off it, so the running task is worker1's and a report on it
// from worker2 is a foreign one.
TEST(Workers, TheDispatcherTakesReportsOnlyForTheCallersOwnTasks) {
  OneManager m;
  RecordingExecutor ingress(Labels{{"role", "ingress"}});
  RecordingExecutor other(Labels{{"role", "other"}});
  Node w1(m.Worker("worker1", ingress));
  Node w2(m.Worker("worker2", other));
  ASSERT_TRUE(StartAndWait(w1));
  ASSERT_TRUE(StartAndWait(w2));
  std::string loop = m.Create(Spec("loop", "loop", 1));
  std::string task_id;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& t : m.Tasks(loop)) {
      if (t.status().state() == api::RUNNING) task_id = t.id();
    }
    return !task_id.empty();
  }));

  // A second session with worker2's own certificate, as a rogue agent on that host would open.
  auto dir = m.cluster.Root() / "worker2" / "certs";
  auto key = crypto::ReadSealedFile((dir / "node.key").string(), "", "node key");
  ASSERT_TRUE(key) << key.error().What();
  tunnel::Credentials creds{*ReadFile(dir / "ca.crt"), *ReadFile(dir / "node.crt"), *key};
  auto stub = api::Dispatcher::NewStub(tunnel::DialManager(m.cluster.PeerAddress(0), creds));
  grpc::ClientContext session_ctx;
  // Session is a server stream. The reader and its context stay alive to the end of the test, so
  // the session ID remains in use for the report below.
  auto reader = stub->Session(&session_ctx, api::SessionRequest());
  api::SessionMessage opened;
  ASSERT_TRUE(reader->Read(&opened));
  ASSERT_FALSE(opened.session_id().empty());
  EXPECT_EQ(opened.node().id(), w2.NodeId());

  api::UpdateTaskStatusRequest report;
  report.set_session_id(opened.session_id());
  auto* u = report.add_updates();
  u->set_task_id(task_id);
  u->mutable_status()->set_state(api::FAILED);
  api::UpdateTaskStatusResponse reported;
  // The call itself succeeds even though its update must have no effect, so the proof is in the
  // task's state and not in the RPC status.
  EXPECT_TRUE(stub->UpdateTaskStatus(Call().get(), report, &reported).ok());
  // Nothing happening cannot be polled for. The pause gives a wrongly accepted report time to
  // reach the task list before it is checked.
  std::this_thread::sleep_for(500ms);
  for (const auto& t : m.Tasks(loop)) {
    if (t.id() == task_id) {
      EXPECT_EQ(t.status().state(), api::RUNNING) << "another node's task is not the caller's to report";
    }
  }

  api::HeartbeatRequest beat;
  beat.set_session_id("not-a-session");
  api::HeartbeatResponse beaten;
  auto st = stub->Heartbeat(Call().get(), beat, &beaten);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "session invalid");

  // Without a client certificate there is no session at all.
  auto anonymous = api::Dispatcher::NewStub(tunnel::DialManager(m.cluster.PeerAddress(0), {creds.ca_pem, "", ""}));
  grpc::ClientContext anon_ctx;
  // Without a deadline, Read would block forever if the server kept the stream open.
  anon_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto anon = anonymous->Session(&anon_ctx, api::SessionRequest());
  api::SessionMessage none;
  // The stream is read until it yields nothing, and Finish then gives the status that ended it.
  EXPECT_FALSE(anon->Read(&none));
  EXPECT_EQ(anon->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // The server would keep the session stream open, so it is cancelled first; Finish would
  // otherwise wait for its end.
  session_ctx.TryCancel();
  (void)reader->Finish();
}

}  // namespace
}  // namespace platform::orchestration::node

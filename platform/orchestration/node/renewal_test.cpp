// Certificates of a few seconds: a cluster that keeps renewing them while it runs services,
// and nodes that come back after theirs expired.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/node/node.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"
#include "platform/orchestration/testing/executor.h"

namespace platform::orchestration::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::LocalCluster;
using testing::RecordingExecutor;
using Labels = std::map<std::string, std::string>;

// Short enough to watch renewal and expiry in real time: the test observes for 2 * 8 = 16 seconds,
// and later keeps two nodes down for 8 + 2 = 10 seconds, longer than a certificate lives.
constexpr auto kLifetime = 8s;

// A global service carries no replica count: its tasks follow from the nodes that match the
// constraint. Here these are the two workers whose executors are labelled role=ingress, hence the
// waits for two entries in Running().
api::ServiceSpec Global(std::string name) {
  api::ServiceSpec s;
  s.mutable_annotations()->set_name(std::move(name));
  s.mutable_global();
  s.mutable_task()->mutable_generic()->set_kind("loop");
  s.mutable_task()->mutable_placement()->add_constraints("engine.labels.role==ingress");
  return s;
}

// Brings up three managers in its constructor and leaves the workers to the test. The constructor
// uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow.
class RenewingCluster {
 public:
  RenewingCluster() : c(3) {
    for (int i = 0; i < 3; ++i) {
      // Every manager gets these values before the first one starts, since leadership may move to
      // another of them during the test.
      c.Settings(i).cert_lifetime = kLifetime;
      c.Settings(i).heartbeat_period = 1s;
      c.Settings(i).restart_delay = 500ms;
    }
    auto st = c.Start(0);
    EXPECT_TRUE(st) << st.error().What();
    for (int i : {1, 2}) {
      st = c.JoinAndStart(i, 0);
      EXPECT_TRUE(st) << st.error().What();
    }
    api::ListClustersResponse clusters;
    EXPECT_TRUE(c.Control(0)->ListClusters(Call().get(), {}, &clusters).ok());
    // Index 0 exists only if the list has an entry. The root certificate is kept for the whole
    // test, because renewals replace the nodes' certificates while each must still verify against
    // this same root.
    if (clusters.clusters_size() == 1) {
      tokens = clusters.clusters(0).root_ca().join_tokens();
      ca_pem = clusters.clusters(0).root_ca().ca_cert();
    }
  }

  // The name also picks the state directory, so a second Node built from the same settings finds
  // the first one's state and restarts instead of joining. The executor is passed by pointer and
  // must outlive the node.
  WorkerSettings Worker(const std::string& name, exec::Executor& e) {
    return {.name = name,
            .state_dir = (c.Root() / name).string(),
            .join_address = c.PeerAddress(0),
            .join_token = tokens.worker(),
            .executor = &e};
  }

  // Through whichever manager leads now.
  int Leader() { return c.WaitLeader(); }

  grpc::Status CreateService(const api::ServiceSpec& spec) {
    api::CreateServiceRequest req;
    *req.mutable_spec() = spec;
    api::CreateServiceResponse resp;
    return c.Control(Leader())->CreateService(Call().get(), req, &resp);
  }

  // The running tasks of the service by name, per node.
  std::map<std::string, int> Running(const std::string& service) {
    // An empty map also stands for a failed call or a service not found, so callers poll it. The
    // map's size counts nodes, not tasks: two tasks running on one node give size 1 with a value
    // of 2.
    std::map<std::string, int> out;
    // Asked once, so the service's ID and the task list come from the same manager.
    int l = Leader();
    api::ListServicesRequest by_name;
    by_name.mutable_filters()->add_names(service);
    api::ListServicesResponse listed;
    if (!c.Control(l)->ListServices(Call().get(), by_name, &listed).ok() || listed.services_size() != 1) return out;
    api::ListTasksResponse tasks;
    if (!c.Control(l)->ListTasks(Call().get(), {}, &tasks).ok()) return out;
    for (const auto& t : tasks.tasks()) {
      if (t.service_id() == listed.services(0).id() && t.status().state() == api::RUNNING) ++out[t.node_id()];
    }
    return out;
  }

  // The count must match exactly: 3 managers and 2 workers make 5. A returning node that got a
  // second record beside its old one would make 6 and fail.
  bool AllReady(std::size_t nodes) {
    api::ListNodesResponse resp;
    if (!c.Control(Leader())->ListNodes(Call().get(), {}, &resp).ok()) return false;
    if (static_cast<std::size_t>(resp.nodes_size()) != nodes) return false;
    for (const auto& n : resp.nodes()) {
      if (n.status().state() != api::NodeStatus::READY) return false;
      // Reachability is asked of managers alone; a worker only has to be READY.
      if (n.role() == api::MANAGER && n.manager_status().reachability() != api::REACHABLE) return false;
    }
    return true;
  }

  LocalCluster c;
  api::JoinTokens tokens;
  std::string ca_pem;
};

// An unreadable file gives an empty string, which the sampling loop skips.
std::string CertIn(const fs::path& state_dir) {
  auto pem = ReadFile(state_dir / "certs" / "node.crt");
  return pem ? *pem : std::string();
}

TEST(CertificateRenewal, AClusterRunsThroughSeveralRenewalsAndNodesDownPastExpiryRejoin) {
  RenewingCluster k;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Declared before the nodes, so that they are destroyed after them: the nodes hold pointers to
  // these executors.
  RecordingExecutor e1(Labels{{"role", "ingress"}});
  RecordingExecutor e2(Labels{{"role", "ingress"}});
  auto w1_settings = k.Worker("worker1", e1);
  auto w2_settings = k.Worker("worker2", e2);
  auto w1 = std::make_unique<Node>(w1_settings);
  auto w2 = std::make_unique<Node>(w2_settings);
  for (auto* w : {w1.get(), w2.get()}) {
    auto st = StartAndWait(*w);
    ASSERT_TRUE(st) << st.error().What();
  }
  ASSERT_TRUE(k.CreateService(Global("edge")).ok());
  ASSERT_TRUE(Eventually([&] { return k.Running("edge").size() == 2; }));

  // Every node's certificate, as each renewal leaves it on disk.
  std::map<std::string, fs::path> dirs = {{"manager0", k.c.Settings(0).state_dir},
                                          {"manager1", k.c.Settings(1).state_dir},
                                          {"manager2", k.c.Settings(2).state_dir},
                                          {"worker1", w1_settings.state_dir},
                                          {"worker2", w2_settings.state_dir}};
  // A set, because the same certificate is read many times between renewals and must count once.
  std::map<std::string, std::set<std::string>> seen;
  auto look = [&] {
    for (const auto& [name, dir] : dirs) {
      auto pem = CertIn(dir);
      if (!pem.empty()) seen[name].insert(pem);
    }
  };
  // Two lifetimes: every certificate the nodes started with has expired by the end.
  auto until = std::chrono::steady_clock::now() + 2 * kLifetime;
  // Sampling every 250 ms is far finer than a renewal about every 4 seconds, so no certificate
  // comes and goes between two looks.
  while (std::chrono::steady_clock::now() < until) {
    look();
    std::this_thread::sleep_for(250ms);
  }
  look();
  for (const auto& [name, certs] : seen) {
    // At about 4 seconds per renewal, 16 seconds leave room for some four renewals after the first
    // certificate. Asking for three distinct ones allows for slow runs.
    EXPECT_GE(certs.size(), 3u) << name << " renews at about half its certificate's lifetime";
    EXPECT_TRUE(ca::Verify(k.ca_pem, CertIn(dirs[name]))) << name;
  }
  // The cluster kept working on the renewed certificates: new handshakes (a restarted worker,
  // a new service's tasks) go through, and the first service never stopped.
  EXPECT_TRUE(Eventually([&] { return k.AllReady(5); }));
  // Checked once, without polling: the service should have been running throughout, so there is
  // nothing to wait for.
  EXPECT_EQ(k.Running("edge").size(), 2u);
  // The old node is destroyed before its successor is built, so two nodes never use one directory
  // at once.
  w1.reset();
  w1 = std::make_unique<Node>(w1_settings);
  {
    auto st = StartAndWait(*w1);
    ASSERT_TRUE(st) << st.error().What();
  }
  ASSERT_TRUE(k.CreateService(Global("edge-2")).ok());
  EXPECT_TRUE(Eventually([&] { return k.Running("edge-2").size() == 2 && k.Running("edge").size() == 2; }));

  // A worker and a manager stopped until their certificates expired come back through their
  // join tokens.
  w2.reset();
  k.c.Stop(2);
  std::this_thread::sleep_for(kLifetime + 2s);
  // Confirms the premise of this part: both certificates on disk have really expired, so the
  // restarts below can't succeed by reusing them.
  EXPECT_FALSE(ca::Verify(k.ca_pem, CertIn(w2_settings.state_dir)));
  EXPECT_FALSE(ca::Verify(k.ca_pem, CertIn(k.c.Settings(2).state_dir)));
  w2 = std::make_unique<Node>(w2_settings);
  {
    auto st = StartAndWait(*w2);
    ASSERT_TRUE(st) << st.error().What();
  }
  // Start rather than JoinAndStart: the manager returns on its own directory.
  auto st = k.c.Start(2);
  ASSERT_TRUE(st) << st.error().What();
  // No polling is needed, as a worker's start writes the renewed certificate to disk before it
  // returns.
  EXPECT_TRUE(ca::Verify(k.ca_pem, CertIn(w2_settings.state_dir)));
  EXPECT_TRUE(ca::Verify(k.ca_pem, CertIn(k.c.Settings(2).state_dir)));
  EXPECT_TRUE(Eventually([&] { return k.AllReady(5) && k.Running("edge").size() == 2; }));
}

}  // namespace
}  // namespace platform::orchestration::node

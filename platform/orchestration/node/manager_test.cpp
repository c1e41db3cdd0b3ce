/*
 * Runs one or three managers inside a LocalCluster and checks them from outside through their
 * control and peer-port stubs, and from inside through each manager's own Store. Tests address
 * managers by index, find the leader at run time and derive follower indexes from it, so no test
 * depends on who wins an election. Create, Names and EventuallyWithin30s carry the common steps: a
 * write whose raw status can be asserted, a sorted read, and a polled condition for state that
 * settles later. StartThree must succeed before a three-manager test goes on, and each such test
 * checks for its fatal failures itself.
 */
#include "platform/orchestration/node/manager.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/testing/cluster.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::LocalCluster;

api::ConfigSpec Spec(std::string name, std::string data) {
  api::ConfigSpec s;
  s.mutable_annotations()->set_name(std::move(name));
  s.set_data(std::move(data));
  return s;
}

// Hands back the raw gRPC status instead of asserting on it, so that callers can check refusals by
// code and message or retry inside a poll. The response is dropped.
grpc::Status Create(LocalCluster& c, int i, std::string name, std::string data, std::chrono::seconds limit = 20s) {
  api::CreateConfigRequest req;
  *req.mutable_spec() = Spec(std::move(name), std::move(data));
  api::CreateConfigResponse resp;
  // Each RPC gets its own context, since a gRPC ClientContext cannot be reused. The temporary
  // lives to the end of the full expression, which covers the blocking call.
  return c.Control(i)->CreateConfig(Call(limit).get(), req, &resp);
}

// Sorted, so that callers can compare with a fixed list whatever order the server returns. A
// failed call is recorded as a test failure but does not end the test.
std::vector<std::string> Names(LocalCluster& c, int i) {
  api::ListConfigsResponse resp;
  auto st = c.Control(i)->ListConfigs(Call().get(), {}, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> names;
  for (const auto& cfg : resp.configs()) names.push_back(cfg.spec().annotations().name());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls f about every 50 ms until it holds or the limit passes; 30 s is only the default. The
// clock is checked between runs, so a slow f can overrun the limit, and f must bear being run many
// times.
template <typename F>
bool EventuallyWithin30s(F f, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep, and
  // gives f a run even when the limit is zero.
  return f();
}

// Manager 0 starts alone, then 1 and 2 join through it one after the other. ASSERT leaves only
// this function, not the test that called it, which is why every caller checks HasFatalFailure
// straight afterwards.
void StartThree(LocalCluster& c) {
  auto st = c.Start(0);
  ASSERT_TRUE(st) << st.error().What();
  for (int i : {1, 2}) {
    st = c.JoinAndStart(i, 0);
    ASSERT_TRUE(st) << st.error().What();
  }
}

TEST(Managers, ThreeManagersGiveReadYourWritesAndKeepTheRules) {
  LocalCluster c(3);
  StartThree(c);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  int leader = c.Leader();
  ASSERT_GE(leader, 0);
  // The next index, wrapping round: leader 2 gives follower 0. Writing there exercises forwarding
  // to the leader.
  int follower = (leader + 1) % 3;
  auto st = Create(c, follower, "static-config", "payload");
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Listed at once on every manager: each reads through the leader after a barrier.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Names(c, i), std::vector<std::string>{"static-config"}) << i;

  // The sizes sit on the edges of the rule: 0 and 512000 are refused, while 511999 is accepted
  // further down. The duplicate has a valid size, so its name is the only ground for refusal.
  struct Case {
    std::string what;
    std::string name;
    std::size_t size;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"duplicate", "static-config", 10, grpc::StatusCode::ALREADY_EXISTS, "config static-config already exists"},
      {"too large", "big", 512000, grpc::StatusCode::INVALID_ARGUMENT,
       "config data must be larger than 0 and less than 512000 bytes"},
      {"empty", "empty", 0, grpc::StatusCode::INVALID_ARGUMENT,
       "config data must be larger than 0 and less than 512000 bytes"},
  };
  // Every case goes to all three managers, so the leader and both followers must answer with the
  // same code and the same text.
  for (const auto& k : cases) {
    for (int i = 0; i < 3; ++i) {
      auto r = Create(c, i, k.name, std::string(k.size, 'x'));
      EXPECT_EQ(r.error_code(), k.code) << k.what << " on " << i;
      EXPECT_EQ(r.error_message(), k.message) << k.what << " on " << i;
    }
  }
  // The largest record allowed goes through the forwarding path and comes back whole.
  ASSERT_TRUE(Create(c, follower, "chunk-1", std::string(511999, 'y')).ok());
  // The prefix leaves out static-config, so exactly one record is expected although two exist by
  // now.
  api::ListConfigsRequest byPrefix;
  byPrefix.mutable_filters()->add_name_prefixes("chunk-");
  api::ListConfigsResponse listed;
  ASSERT_TRUE(c.Control(follower)->ListConfigs(Call().get(), byPrefix, &listed).ok());
  ASSERT_EQ(listed.configs_size(), 1);
  EXPECT_EQ(listed.configs(0).spec().data().size(), 511999u);
  EXPECT_TRUE(listed.configs(0).meta().has_created_at());

  // One cluster with both tokens and never the CA key; nodes list all three managers.
  api::ListClustersResponse clusters;
  ASSERT_TRUE(c.Control(follower)->ListClusters(Call().get(), {}, &clusters).ok());
  ASSERT_EQ(clusters.clusters_size(), 1);
  EXPECT_TRUE(clusters.clusters(0).root_ca().join_tokens().manager().starts_with("o1.m."));
  EXPECT_TRUE(clusters.clusters(0).root_ca().join_tokens().worker().starts_with("o1.w."));
  EXPECT_TRUE(clusters.clusters(0).root_ca().ca_key().empty());
  api::ListNodesResponse nodes;
  ASSERT_TRUE(c.Control(follower)->ListNodes(Call().get(), {}, &nodes).ok());
  ASSERT_EQ(nodes.nodes_size(), 3);
  // The leader flag adds 1 when set, so the sum counts the nodes listed as leader; it must come to
  // exactly one.
  int leaders = 0;
  for (const auto& n : nodes.nodes()) {
    EXPECT_EQ(n.role(), api::MANAGER);
    EXPECT_EQ(n.description().engine().labels().at("role"), "controller");
    leaders += n.manager_status().leader();
  }
  EXPECT_EQ(leaders, 1);

  // The socket is the owner's only.
  struct stat sock {
  }, dir{};
  ASSERT_EQ(stat(c.Settings(0).socket.c_str(), &sock), 0);
  ASSERT_EQ(stat(std::filesystem::path(c.Settings(0).socket).parent_path().c_str(), &dir), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: read and write
  // for the owner on the socket, full owner access on its directory.
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

// Kill ends the leader without a handover, so the two left, still a majority of three, have to
// elect a new one by themselves.
TEST(Managers, LeaderLossElectsAnotherAndTheKilledOneRejoins) {
  LocalCluster c(3);
  StartThree(c);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int leader = c.Leader();
  ASSERT_GE(leader, 0);
  ASSERT_TRUE(Create(c, leader, "before", "1").ok());

  c.Kill(leader);
  int next = c.WaitLeader();
  ASSERT_GE(next, 0);
  ASSERT_NE(next, leader);
  EXPECT_EQ(Names(c, next), std::vector<std::string>{"before"});
  // Picks the survivor that is not the new leader. With leader 2 and next 1, (1 + 1) % 3 is the
  // dead manager 2, so (1 + 2) % 3 = 0 is used; with leader 0 and next 1 it is 2 directly. It
  // polls because a write may fail while the survivors settle.
  ASSERT_TRUE(EventuallyWithin30s(
      [&] { return Create(c, (next + 1) % 3 == leader ? (next + 2) % 3 : (next + 1) % 3, "after", "2").ok(); }));

  // Back on its directory: a voter again, with everything written meanwhile.
  auto st = c.Start(leader);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Names(c, leader), (std::vector<std::string>{"after", "before"}));
  api::ListNodesResponse nodes;
  ASSERT_TRUE(c.Control(leader)->ListNodes(Call().get(), {}, &nodes).ok());
  EXPECT_EQ(nodes.nodes_size(), 3);
  // Reachability can lag behind the restart, so it is polled. A failed list counts as not yet, not
  // as a test failure.
  EXPECT_TRUE(EventuallyWithin30s([&] {
    api::ListNodesResponse n;
    if (!c.Control(leader)->ListNodes(Call().get(), {}, &n).ok()) return false;
    return std::all_of(n.nodes().begin(), n.nodes().end(),
                       [](const api::Node& x) { return x.manager_status().reachability() == api::REACHABLE; });
  }));
}

// With two of three managers dead, the survivor has one vote where two are needed, so nothing can
// commit until it is restarted as a cluster of its own.
TEST(Managers, MajorityLossFailsWritesCleanlyAndRecoverKeepsEverything) {
  LocalCluster c(3);
  StartThree(c);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int leader = c.Leader();
  ASSERT_GE(leader, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Create(c, leader, fmt::format("rec-{}", i), "data").ok());
  // Kept for comparing the join tokens after recovery.
  api::ListClustersResponse before;
  ASSERT_TRUE(c.Control(leader)->ListClusters(Call().get(), {}, &before).ok());
  // Fetched while the cluster still has its majority; the restart below needs it to open the state
  // on disk.
  api::GetUnlockKeyResponse key;
  ASSERT_TRUE(c.CA(leader)->GetUnlockKey(Call().get(), {}, &key).ok());

  // The leader is kept because its log holds every committed entry, so all five records must be
  // there after recovery.
  int survivor = leader;
  for (int i = 0; i < 3; ++i) {
    if (i != survivor) c.Kill(i);
  }
  // A write cannot commit; the call ends by its deadline with an error.
  auto st = Create(c, survivor, "lost", "x", 5s);
  EXPECT_FALSE(st.ok());

  c.Stop(survivor);
  // A reference into the cluster's settings, so the edits below apply to the next Start. The join
  // fields are cleared to ask for recovery alone, and the unlock key is still given with auto-lock
  // off because the existing state was written under it.
  auto& s = c.Settings(survivor);
  s.force_new_cluster = true;
  s.join_address.clear();
  s.join_token.clear();
  s.auto_lock_managers = false;
  s.unlock_key = key.unlock_key();
  auto started = c.Start(survivor);
  ASSERT_TRUE(started) << started.error().What();

  auto names = Names(c, survivor);
  // Each record is looked up by name rather than comparing the whole list: a write that ended by
  // its deadline has an open outcome, so "lost" may or may not be present.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(std::find(names.begin(), names.end(), fmt::format("rec-{}", i)), names.end());
  }
  // A successful write shows that the survivor now commits on its own vote, unlike the attempt
  // before the recovery.
  ASSERT_TRUE(Create(c, survivor, "after-recover", "x").ok());
  api::ListClustersResponse after;
  ASSERT_TRUE(c.Control(survivor)->ListClusters(Call().get(), {}, &after).ok());
  ASSERT_EQ(after.clusters_size(), 1);
  // Unchanged tokens show that the old cluster record was carried over, not replaced by a newly
  // bootstrapped one.
  EXPECT_EQ(after.clusters(0).root_ca().join_tokens().manager(), before.clusters(0).root_ca().join_tokens().manager());
  EXPECT_EQ(after.clusters(0).root_ca().join_tokens().worker(), before.clusters(0).root_ca().join_tokens().worker());
  api::ListNodesResponse nodes;
  ASSERT_TRUE(c.Control(survivor)->ListNodes(Call().get(), {}, &nodes).ok());
  EXPECT_EQ(nodes.nodes_size(), 3) << "every node record is kept";
}

// Binary mode keeps the bytes as they are on disk, which the searches for plaintext rely on. A
// file that cannot be opened gives an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(Managers, StateAtRestIsEncryptedAndAWrongUnlockKeyIsRefused) {
  LocalCluster c(1);
  c.Settings(0).snapshot_interval = 16;  // snapshots too must be sealed
  ASSERT_TRUE(c.Start(0));
  const std::string secret = "very-secret-payload-0123456789";
  // Forty writes make at least forty Raft entries, so the interval of 16 is passed at least twice
  // and a snapshot is on disk for the scan below.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Create(c, 0, fmt::format("secret-{}", i), secret).ok());
  std::string key = c.Get(0)->UnlockKey();
  ASSERT_FALSE(key.empty());
  // Stopped before the scan, so the files do not change while they are read.
  c.Stop(0);

  // Counted so that the searches cannot pass merely because the directory held nothing to search.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.Settings(0).state_dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string data = Slurp(e.path());
    EXPECT_EQ(data.find(secret), std::string::npos) << e.path();
    EXPECT_EQ(data.find("PRIVATE KEY"), std::string::npos) << e.path();
    // Record names must be hidden as well as their data. The text also matches secret-10 to
    // secret-19, so eleven of the forty names are covered.
    EXPECT_EQ(data.find("secret-1"), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 3);
  bool snapshot = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.Settings(0).state_dir)) {
    snapshot |= e.path().filename().string().starts_with("snapshot-");
  }
  EXPECT_TRUE(snapshot);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(c.Settings(0).state_dir) / "state.json"));

  c.Settings(0).unlock_key = "not-the-key";
  auto st = c.Start(0, 20s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unable to start manager: unable to unlock node key: the unlock key is wrong");
  // Same directory, right key: the refused start must have left the state intact, so all forty
  // records come back.
  c.Settings(0).unlock_key = key;
  st = c.Start(0);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Names(c, 0).size(), 40u);
}

// Each refused client differs from a real manager in one respect: who signed its certificate, the
// role in it, or having none. All of them trust the real cluster CA, so the dial accepts the
// server and the refusal has to come from the manager.
TEST(Managers, PeersWithoutAManagerCertificateOfTheClusterAreRefused) {
  LocalCluster c(1);
  ASSERT_TRUE(c.Start(0));
  // Read from the manager's own store because the record there includes the CA key, which
  // ListClusters leaves empty; the key is needed to sign the worker certificate below.
  auto cluster = c.Get(0)->Store().ListClusters().at(0);

  // A manager certificate from another CA.
  auto foreign = ca::CreateRootCA();
  auto key = ca::NewPrivateKey();
  // One key and one CSR serve both certificates, so they differ only in the signer and the
  // identity written into them.
  auto csr = ca::CreateCSR(*key);
  auto foreign_cert = ca::SignCSR(*foreign, *csr, {.node_id = "intruder", .cluster_id = "x", .role = api::MANAGER});
  // A worker certificate from the cluster's own CA.
  ca::RootCA own{cluster.root_ca().ca_cert(), cluster.root_ca().ca_key()};
  auto worker_cert = ca::SignCSR(own, *csr, {.node_id = "worker", .cluster_id = cluster.id(), .role = api::WORKER});

  struct Case {
    std::string what;
    tunnel::Credentials creds;
  } cases[] = {
      {"foreign CA", {cluster.root_ca().ca_cert(), *foreign_cert, *key}},
      {"worker role", {cluster.root_ca().ca_cert(), *worker_cert, *key}},
      {"no certificate", {cluster.root_ca().ca_cert(), "", ""}},
  };
  // Both a unary control call and the Raft stream are tried over the same channel, since each
  // service on the peer port has to refuse the caller.
  for (const auto& k : cases) {
    auto channel = tunnel::DialManager(c.PeerAddress(0), k.creds);
    api::ListClustersResponse resp;
    auto st = api::Control::NewStub(channel)->ListClusters(Call(10s).get(), {}, &resp);
    EXPECT_FALSE(st.ok()) << k.what;
    EXPECT_EQ(resp.clusters_size(), 0) << k.what;

    // A named context, because it must outlive the stream; a temporary as in the unary calls would
    // be gone after the first statement.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = api::RaftPipe::NewStub(channel)->Stream(&ctx);
    api::RaftBytes hello;
    hello.set_data(std::string(8, '\1'));
    // The result of Write is not checked, as a refusal may show only later. Read returning false
    // and the status from Finish decide.
    stream->Write(hello);
    api::RaftBytes ack;
    EXPECT_FALSE(stream->Read(&ack)) << k.what;
    EXPECT_FALSE(stream->Finish().ok()) << k.what;
  }
  // A join token with another CA's digest is refused before anything is sent.
  auto& s = c.Settings(0);
  // The joiner has its own directory, socket and free port, so it cannot clash with the running
  // manager. Its address is the real one and only the digest in its token is wrong.
  node::ManagerSettings joiner;
  joiner.name = "joiner";
  joiner.state_dir = (c.Root() / "joiner").string();
  joiner.socket = (c.Root() / "joiner.sock").string();
  joiner.bind = fmt::format("127.0.0.1:{}", testing::FreePort());
  joiner.join_address = s.advertise;
  joiner.join_token = ca::NewJoinToken(api::MANAGER, *ca::Digest(foreign->cert_pem));
  Manager m(joiner);
  auto st = m.Start(core::WithTimeout(core::Context(), 20s).first);
  ASSERT_FALSE(st);
  // Matched as a part of the message, since the start may wrap the cause in more text.
  EXPECT_TRUE(st.error().What().find("its root CA does not match the join token") != std::string::npos)
      << st.error().What();
}

}  // namespace
}  // namespace platform::orchestration::node

namespace platform::orchestration::node {
namespace {

// The constraint places tasks on managers, the only nodes these clusters have. The task kind stays
// "provider" whatever the service is called.
api::ServiceSpec ServiceSpec(std::string name, std::uint64_t replicas) {
  api::ServiceSpec s;
  s.mutable_annotations()->set_name(std::move(name));
  s.mutable_replicated()->set_replicas(replicas);
  s.mutable_task()->mutable_generic()->set_kind("provider");
  s.mutable_task()->mutable_placement()->add_constraints("node.role==manager");
  return s;
}

// Calls go through f, leader + 1, while the node to be removed is leader + 2. Killing that one
// leaves the leader and f, two of three, so the cluster can still commit the demotion and the
// removal.
TEST(Managers, ServicesAndNodesThroughAFollower) {
  LocalCluster c(3);
  StartThree(c);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int leader = c.Leader();
  ASSERT_GE(leader, 0);
  int f = (leader + 1) % 3;
  auto control = c.Control(f);

  api::CreateServiceRequest create;
  *create.mutable_spec() = ServiceSpec("provider", 1);
  api::CreateServiceResponse created;
  ASSERT_TRUE(control->CreateService(Call().get(), create, &created).ok());
  api::CreateServiceResponse dup;
  auto st = control->CreateService(Call().get(), create, &dup);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "service provider already exists");
  *create.mutable_spec() = ServiceSpec("cleanup", 1);
  ASSERT_TRUE(control->CreateService(Call().get(), create, &dup).ok());

  api::ListServicesRequest byName;
  byName.mutable_filters()->add_names("provider");
  api::ListServicesResponse listed;
  ASSERT_TRUE(control->ListServices(Call().get(), byName, &listed).ok());
  ASSERT_EQ(listed.services_size(), 1);
  EXPECT_EQ(listed.services(0).id(), created.service().id());
  ASSERT_TRUE(control->ListServices(Call().get(), {}, &listed).ok());
  EXPECT_EQ(listed.services_size(), 2);

  // Update at the version read; a second writer with the same version is refused.
  api::UpdateServiceRequest update;
  // The same request is sent twice. The first moves the service to a new version, which makes the
  // version in the second stale. Creation plus one update gives spec version 2, with the old
  // replica count of 1 in previous_spec.
  update.set_service_id(created.service().id());
  *update.mutable_service_version() = created.service().meta().version();
  *update.mutable_spec() = ServiceSpec("provider", 2);
  api::UpdateServiceResponse updated;
  ASSERT_TRUE(control->UpdateService(Call().get(), update, &updated).ok());
  EXPECT_EQ(updated.service().spec().replicated().replicas(), 2u);
  EXPECT_EQ(updated.service().previous_spec().replicated().replicas(), 1u);
  EXPECT_EQ(updated.service().spec_version(), 2u);
  st = control->UpdateService(Call().get(), update, &updated);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "update out of sequence");

  api::RemoveServiceRequest remove;
  remove.set_service_id(created.service().id());
  api::RemoveServiceResponse removed;
  ASSERT_TRUE(control->RemoveService(Call().get(), remove, &removed).ok());
  api::GetServiceRequest get;
  get.set_service_id(created.service().id());
  api::GetServiceResponse got;
  EXPECT_EQ(control->GetService(Call().get(), get, &got).error_code(), grpc::StatusCode::NOT_FOUND);

  // Nodes: a READY node is not removed without force; a spec update is versioned.
  // The victim's first report and the leader's view of it may lag on a slow machine: wait
  // until it is listed READY and reachable, the state that refuses removal.
  std::string victim_id = c.Get((leader + 2) % 3)->NodeId();
  api::Node victim;
  // The lambda writes to the outer victim, so after the wait it holds the last record read; the
  // drain below takes its version and spec from there. A node without manager status counts as
  // reachable.
  ASSERT_TRUE(EventuallyWithin30s([&] {
    api::ListNodesResponse nodes;
    if (!control->ListNodes(Call().get(), {}, &nodes).ok() || nodes.nodes_size() != 3) return false;
    for (const auto& n : nodes.nodes()) {
      if (n.id() == victim_id) victim = n;
    }
    return victim.status().state() == api::NodeStatus::READY &&
           !(victim.has_manager_status() && victim.manager_status().reachability() == api::UNREACHABLE);
  }));
  // Sent without force both here and after the demotion, so the refusal now and the success later
  // come from the node's state, not from the request.
  api::RemoveNodeRequest rm;
  rm.set_node_id(victim_id);
  api::RemoveNodeResponse rmr;
  st = control->RemoveNode(Call().get(), rm, &rmr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), fmt::format("node {} is not down and can't be removed", victim_id));

  api::UpdateNodeRequest drain;
  drain.set_node_id(victim_id);
  *drain.mutable_node_version() = victim.meta().version();
  *drain.mutable_spec() = victim.spec();
  // Starts from the node's whole spec and changes one field, so the request carries the other
  // settings unchanged.
  drain.mutable_spec()->set_availability(api::NodeSpec::DRAIN);
  api::UpdateNodeResponse drained;
  ASSERT_TRUE(control->UpdateNode(Call().get(), drain, &drained).ok());
  EXPECT_EQ(drained.node().spec().availability(), api::NodeSpec::DRAIN);
  EXPECT_EQ(control->UpdateNode(Call().get(), drain, &drained).error_message(), "update out of sequence");

  // A manager that is gone is demoted and removed as the cluster code does it, which takes it
  // out of Raft; no force is needed once the leader cannot reach it.
  c.Kill((leader + 2) % 3);
  ASSERT_TRUE(EventuallyWithin30s([&] {
    api::GetNodeRequest g;
    g.set_node_id(victim_id);
    api::GetNodeResponse n;
    return control->GetNode(Call().get(), g, &n).ok() && n.node().manager_status().reachability() == api::UNREACHABLE;
  }));
  // The leader may still be marking the node down, which moves its version: read and update
  // again until the update is made at the current version.
  api::UpdateNodeResponse demoted;
  api::GetNodeRequest g;
  g.set_node_id(victim_id);
  ASSERT_TRUE(EventuallyWithin30s([&] {
    api::GetNodeResponse current;
    if (!control->GetNode(Call().get(), g, &current).ok()) return false;
    api::UpdateNodeRequest demote;
    demote.set_node_id(victim_id);
    *demote.mutable_node_version() = current.node().meta().version();
    *demote.mutable_spec() = current.node().spec();
    demote.mutable_spec()->set_desired_role(api::WORKER);
    // Assigns the outer st, so that if the wait gives up, the message printed is that of the last
    // update tried.
    st = control->UpdateNode(Call().get(), demote, &demoted);
    return st.ok();
  })) << st.error_message();
  EXPECT_EQ(demoted.node().role(), api::WORKER);
  // The update's answer already shows the worker role, but leaving Raft follows later and shows as
  // the manager status disappearing. The leader is looked up on every poll, and a negative index
  // means there is none at the moment.
  EXPECT_TRUE(EventuallyWithin30s([&] {
    int l = c.Leader();
    return l >= 0 && c.Get(l)->Store().GetNode(victim_id) &&
           !c.Get(l)->Store().GetNode(victim_id)->has_manager_status();
  }));
  // Its session is gone, so the dispatcher no longer counts it READY: no force is needed.
  EXPECT_TRUE(EventuallyWithin30s([&] {
    api::GetNodeResponse n;
    return control->GetNode(Call().get(), g, &n).ok() && n.node().status().state() != api::NodeStatus::READY;
  }));
  st = control->RemoveNode(Call().get(), rm, &rmr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(EventuallyWithin30s([&] { return c.Get(leader)->Store().ListNodes().size() == 2; }));
  EXPECT_TRUE(Create(c, f, "still-writable", "x").ok());
}

// A cut-off leader keeps running but cannot reach its peers, so unlike a killed one it has to step
// down by itself while the other two elect a successor.
TEST(Managers, ACutOffLeaderIsReplacedAndCatchesUpWhenBack) {
  LocalCluster c(3);
  StartThree(c);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int old = c.Leader();
  ASSERT_GE(old, 0);
  c.Get(old)->SetCutOff(true);
  int other = (old + 1) % 3;
  // Both halves matter: another manager must lead, and the old leader must have stopped regarding
  // itself as one.
  ASSERT_TRUE(EventuallyWithin30s([&] {
    int l = c.Leader();
    return l >= 0 && l != old && !c.Get(old)->IsLeader();
  }));
  ASSERT_TRUE(EventuallyWithin30s([&] { return Create(c, other, "during-cut", "x").ok(); }));

  c.Get(old)->SetCutOff(false);
  // Looks in the old leader's own store, which proves the entry was replicated to it. Names below
  // goes through the control call, which reads through the leader and would not show that.
  EXPECT_TRUE(EventuallyWithin30s([&] {
    auto found = c.Get(old)->Store().FindConfigs({.names = {"during-cut"}});
    return found.size() == 1;
  }));
  EXPECT_EQ(Names(c, old), std::vector<std::string>{"during-cut"});
}

}  // namespace
}  // namespace platform::orchestration::node

namespace platform::orchestration::node {
namespace {

// Follows the steps of a joining node: fetch the root CA, check it against the expected digest,
// then trade a token for a certificate over a verified connection.
TEST(Managers, JoinTokensDecideTheRoleAndCertificatesRenew) {
  LocalCluster c(1);
  ASSERT_TRUE(c.Start(0));
  api::ListClustersResponse clusters;
  ASSERT_TRUE(c.Control(0)->ListClusters(Call().get(), {}, &clusters).ok());
  // Refers into clusters, which therefore has to stay alive and unchanged for the rest of the
  // test.
  const auto& tokens = clusters.clusters(0).root_ca().join_tokens();

  api::GetRootCAResponse root;
  // Dialled unverified because a newcomer has no CA to check against yet. The digest comparison
  // gives the certificate its standing, and the next channel verifies the server with it.
  ASSERT_TRUE(api::NodeCA::NewStub(tunnel::DialUnverified(c.PeerAddress(0)))->GetRootCA(Call().get(), {}, &root).ok());
  EXPECT_EQ(*ca::Digest(root.certificate()), clusters.clusters(0).root_ca().ca_cert_hash());
  auto ca_stub = api::NodeCA::NewStub(tunnel::DialManager(c.PeerAddress(0), {root.certificate(), "", ""}));

  // Signs every CSR in the loop and is presented again with the worker certificate at renewal,
  // where certificate and key have to match.
  auto key = ca::NewPrivateKey();
  // The made-up token carries the right CA digest, so only its secret can be the reason for
  // refusal. Its role is never compared, since the loop moves on after checking the error.
  struct Case {
    std::string what;
    std::string token;
    bool ok;
    api::NodeRole role;
  } cases[] = {
      {"worker token", tokens.worker(), true, api::WORKER},
      {"manager token", tokens.manager(), true, api::MANAGER},
      {"made-up token", ca::NewJoinToken(api::MANAGER, clusters.clusters(0).root_ca().ca_cert_hash()), false,
       api::WORKER},
  };
  std::string worker_cert;
  for (const auto& k : cases) {
    api::IssueNodeCertificateRequest req;
    req.set_token(k.token);
    req.set_csr(*ca::CreateCSR(*key));
    req.set_hostname("proxy-1");
    (*req.mutable_engine_labels())["role"] = "ingress";
    api::IssueNodeCertificateResponse resp;
    auto st = ca_stub->IssueNodeCertificate(Call().get(), req, &resp);
    ASSERT_EQ(st.ok(), k.ok) << k.what << ": " << st.error_message();
    if (!k.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(st.error_message(), "invalid join token");
      continue;
    }
    EXPECT_EQ(resp.role(), k.role) << k.what;
    EXPECT_TRUE(ca::Verify(root.certificate(), resp.certificate())) << k.what;
    auto id = ca::ParseIdentity(resp.certificate());
    EXPECT_EQ(id->node_id, resp.node_id());
    EXPECT_EQ(id->role, k.role);
    auto node = c.Get(0)->Store().GetNode(resp.node_id());
    ASSERT_TRUE(node) << k.what;
    EXPECT_EQ(node->description().hostname(), "proxy-1");
    EXPECT_EQ(node->description().engine().labels().at("role"), "ingress");
    EXPECT_EQ(node->status().addr(), "127.0.0.1");
    EXPECT_TRUE(node->meta().has_created_at());
    if (k.role == api::WORKER) worker_cert = resp.certificate();
  }

  // Renewal keeps the identity the caller's certificate proves.
  auto renew_stub =
      api::NodeCA::NewStub(tunnel::DialManager(c.PeerAddress(0), {root.certificate(), worker_cert, *key}));
  api::RenewNodeCertificateRequest renew;
  // A fresh key, and a request that names neither node nor role: the manager can take the identity
  // only from the certificate on the connection. The result must keep id and role yet be a
  // different certificate.
  renew.set_csr(*ca::CreateCSR(*ca::NewPrivateKey()));
  api::RenewNodeCertificateResponse renewed;
  ASSERT_TRUE(renew_stub->RenewNodeCertificate(Call().get(), renew, &renewed).ok());
  EXPECT_EQ(ca::ParseIdentity(renewed.certificate())->node_id, ca::ParseIdentity(worker_cert)->node_id);
  EXPECT_EQ(ca::ParseIdentity(renewed.certificate())->role, api::WORKER);
  EXPECT_NE(renewed.certificate(), worker_cert);
}

}  // namespace
}  // namespace platform::orchestration::node

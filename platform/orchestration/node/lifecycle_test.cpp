// Nodes that end by themselves, starts that fail halfway, and what the cluster still grants to
// nodes it removed or demoted.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/core/process_testing.h"
#include "platform/orchestration/agent/renew.h"
#include "platform/orchestration/api/dispatcher.grpc.pb.h"
#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/crypto/crypto.h"
#include "platform/orchestration/node/node.h"
#include "platform/orchestration/node/state.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"
#include "platform/orchestration/testing/executor.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::LocalCluster;
using testing::RecordingExecutor;

// Polls f about every 50 ms until it holds or the limit has passed. With a limit of 0s the loop
// body never runs and the last return calls f once, which is how the demotion test demands an
// answer at once from the leader.
template <typename F>
bool Eventually(F f, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A final try after the deadline, so a condition that came true during the last sleep still
  // counts.
  return f();
}

// A listening loopback socket: its port is taken while it lives.
class TakenPort {
 public:
  // `shared`: the way gRPC's own listeners take a port, open to other SO_REUSEPORT listeners.
  explicit TakenPort(bool shared = false)
      : s_(shared ? core::testing::BindLoopback(SOCK_STREAM, 1, {SO_REUSEPORT})
                  : core::testing::BindLoopback(SOCK_STREAM, 1)) {}
  // Closing the descriptor frees the port, so the moment of destruction decides when another
  // server can bind it.
  ~TakenPort() { ::close(s_.fd); }
  std::string Address() const { return s_.Address(); }

 private:
  core::testing::BoundSocket s_;
};

// One manager (two when asked) with its tokens and unlock key.
struct Cluster {
  // Starts manager 0 and joins the others through it one at a time, then reads the tokens and the
  // unlock key that the settings helpers below hand to extra nodes. EXPECT is used since gtest's
  // ASSERT macros can't return from a constructor.
  explicit Cluster(int managers) : c(managers) {
    c.Settings(0).heartbeat_period = 1s;
    auto st = c.Start(0);
    EXPECT_TRUE(st) << st.error().What();
    for (int i = 1; i < managers; ++i) {
      st = c.JoinAndStart(i, 0);
      EXPECT_TRUE(st) << st.error().What();
    }
    api::ListClustersResponse clusters;
    EXPECT_TRUE(c.Control(0)->ListClusters(Call().get(), {}, &clusters).ok());
    // The tokens exist only in the cluster record, so they can be read once manager 0 has
    // bootstrapped. With any other number of clusters they stay empty.
    if (clusters.clusters_size() == 1) tokens = clusters.clusters(0).root_ca().join_tokens();
    unlock_key = c.Get(0)->UnlockKey();
  }

  // Settings for one more manager that joins through manager 0. Its directories hang off its name,
  // so two managers of one test need different names. A test that wants a bootstrap instead clears
  // the join fields.
  ManagerSettings Manager(const std::string& name) {
    ManagerSettings s;
    s.name = name;
    s.state_dir = (c.Root() / name / "state").string();
    s.socket = (c.Root() / name / "run" / "cluster.sock").string();
    s.bind = fmt::format("127.0.0.1:{}", testing::FreePort());
    s.advertise = s.bind;
    s.join_address = c.PeerAddress(0);
    s.join_token = tokens.manager();
    s.unlock_key = unlock_key;
    s.heartbeat_period = 1s;
    return s;
  }

  // The worker keeps a pointer to the executor, which must outlive the node built from these
  // settings. Unlike a manager's, its state directory is the named directory itself, with no
  // "state" below it.
  WorkerSettings Worker(const std::string& name, exec::Executor& e) {
    return {.name = name,
            .state_dir = (c.Root() / name).string(),
            .join_address = c.PeerAddress(0),
            .join_token = tokens.worker(),
            .executor = &e};
  }

  std::vector<api::Node> Nodes() {
    api::ListNodesResponse resp;
    auto st = c.Control(0)->ListNodes(Call().get(), {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return {resp.nodes().begin(), resp.nodes().end()};
  }

  grpc::Status Remove(const std::string& node_id) {
    api::RemoveNodeRequest req;
    req.set_node_id(node_id);
    req.set_force(true);
    api::RemoveNodeResponse resp;
    return c.Control(0)->RemoveNode(Call().get(), req, &resp);
  }

  // Reads the node first, as the update has to carry the record's current version and its spec.
  // Only the desired role in that spec changes.
  grpc::Status Demote(const std::string& node_id) {
    api::GetNodeRequest get;
    get.set_node_id(node_id);
    api::GetNodeResponse got;
    auto st = c.Control(0)->GetNode(Call().get(), get, &got);
    if (!st.ok()) return st;
    api::UpdateNodeRequest req;
    req.set_node_id(node_id);
    *req.mutable_node_version() = got.node().meta().version();
    *req.mutable_spec() = got.node().spec();
    req.mutable_spec()->set_desired_role(api::WORKER);
    api::UpdateNodeResponse resp;
    return c.Control(0)->UpdateNode(Call().get(), req, &resp);
  }

  // Creates a small config as a probe that the cluster can still commit: without a quorum the call
  // can't succeed within its 10 s. Callers number the names so that each write is a new object.
  grpc::Status Write(const std::string& name) {
    api::CreateConfigRequest req;
    req.mutable_spec()->mutable_annotations()->set_name(name);
    req.mutable_spec()->set_data("x");
    api::CreateConfigResponse resp;
    return c.Control(0)->CreateConfig(Call(10s).get(), req, &resp);
  }

  LocalCluster c;
  api::JoinTokens tokens;
  std::string unlock_key;
};

// The credentials a node keeps in its directory (a manager's key is sealed under the unlock
// key, a worker's under an empty one).
tunnel::Credentials SavedCredentials(const fs::path& dir, const std::string& unlock_key) {
  auto certs = dir / "certs";
  auto key = crypto::ReadSealedFile((certs / "node.key").string(), unlock_key, "node key");
  EXPECT_TRUE(key) << key.error().What();
  return {*ReadFile(certs / "ca.crt"), *ReadFile(certs / "node.crt"), key ? *key : ""};
}

// The calls a node's own certificate can make on a manager's peer port.
grpc::Status OpenSession(const std::string& addr, const tunnel::Credentials& creds) {
  // Opens the session stream with the node's own certificate and turns the outcome into one
  // status, so that it can stand in a table beside the unary calls.
  auto stub = api::Dispatcher::NewStub(tunnel::DialManager(addr, creds));
  auto ctx = Call(10s);
  auto reader = stub->Session(ctx.get(), api::SessionRequest());
  api::SessionMessage msg;
  // A first message with a session id shows that the dispatcher admitted the caller. A refused
  // stream carries no message, so Read returns false and the Finish below yields the server's
  // status.
  if (reader->Read(&msg) && !msg.session_id().empty()) {
    // The server keeps an accepted stream open, so it is cancelled first; Finish would otherwise
    // wait for an end that doesn't come.
    ctx->TryCancel();
    (void)reader->Finish();
    return grpc::Status::OK;
  }
  return reader->Finish();
}

// Sends a request for a fresh key. The manager signs for the identity in the client certificate,
// so the request itself names no node.
grpc::Status Renew(const std::string& addr, const tunnel::Credentials& creds) {
  api::RenewNodeCertificateRequest req;
  req.set_csr(*ca::CreateCSR(*ca::NewPrivateKey()));
  api::RenewNodeCertificateResponse resp;
  return api::NodeCA::NewStub(tunnel::DialManager(addr, creds))->RenewNodeCertificate(Call(10s).get(), req, &resp);
}

// Goes through the peer port, where this service is for managers only; a worker's certificate is
// refused there.
grpc::Status ReadUnlockKey(const std::string& addr, const tunnel::Credentials& creds) {
  api::GetUnlockKeyResponse resp;
  return api::CA::NewStub(tunnel::DialManager(addr, creds))->GetUnlockKey(Call(10s).get(), {}, &resp);
}

// The same listing as Cluster::Nodes, but over the peer port with the node's own certificate, so
// it is the node's rights that are tested.
grpc::Status ListNodes(const std::string& addr, const tunnel::Credentials& creds) {
  api::ListNodesResponse resp;
  return api::Control::NewStub(tunnel::DialManager(addr, creds))->ListNodes(Call(10s).get(), {}, &resp);
}

TEST(NodeLifecycle, WaitReturnsTheErrorOfANodeThatFailedOrWasRemovedAndItsRightsEnd) {
  // Two managers plus the one under test make three voters with a quorum of two, so writes go on
  // after that one dies. With a single manager, two voters would need both.
  Cluster k(2);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string leader = k.c.PeerAddress(0);
  RecordingExecutor exec(std::map<std::string, std::string>{{"role", "ingress"}});
  using Probe = std::function<grpc::Status(const std::string&, const tunnel::Credentials&)>;
  // What a node down past its certificate's expiry would ask with its join token.
  auto token_renewal = [](std::string token) -> Probe {
    return [token](const std::string& addr, const tunnel::Credentials& creds) {
      // The node id comes out of the old certificate, as a node coming back after a long stop
      // would know it.
      auto id = ca::ParseIdentity(creds.cert_pem);
      auto r = agent::RenewWithToken(addr, token, id->node_id, creds.ca_pem, std::chrono::system_clock::now() + 10s);
      if (r) return grpc::Status::OK;
      // An error without a code becomes UNKNOWN, so it can't pass for the PERMISSION_DENIED that
      // the test looks for.
      return grpc::Status(static_cast<grpc::StatusCode>(r.error().Code().value_or(grpc::StatusCode::UNKNOWN)),
                          r.error().What());
    };
  };
  struct Refused {
    std::string what;
    Probe call;
  };
  // One way for a node to end: how it is brought about, the text its error must hold, and the
  // calls that must work before and be refused after.
  struct Case {
    std::string what;
    bool manager;
    bool remove;  // removed through the control API, or else its Raft killed from inside
    std::string error;
    std::vector<Refused> refused;  // what its certificate can no longer do
  } cases[] = {
      {"worker removed",
       false,
       true,
       "was removed from the cluster",
       {{"session", OpenSession}, {"renewal", Renew}, {"token renewal", token_renewal(k.tokens.worker())}}},
      {"manager removed",
       true,
       true,
       "was removed from the cluster",
       {{"unlock key", ReadUnlockKey},
        {"control", ListNodes},
        {"session", OpenSession},
        {"renewal", Renew},
        {"token renewal", token_renewal(k.tokens.manager())}}},
      {"manager's raft killed", true, false, "raft stopped", {}},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.what);
    // The name carries the case's index, giving m-1 and m-2, so the two managers get separate
    // directories and node names.
    NodeSettings settings = kase.manager ? NodeSettings(k.Manager("m-" + std::to_string(&kase - cases)))
                                         : NodeSettings(k.Worker("w", exec));
    fs::path dir = std::visit([](const auto& s) { return fs::path(s.state_dir); }, settings);
    Node n(settings);
    auto st = StartAndWait(n);
    ASSERT_TRUE(st) << st.error().What();
    // Read while the node is still a member. The probes after the removal then use the very
    // certificate that worked before it.
    auto creds = SavedCredentials(dir, kase.manager ? k.unlock_key : "");
    // Each probe has to pass first; otherwise a refusal later could come from a broken probe
    // rather than from the removal.
    for (const auto& r : kase.refused) EXPECT_TRUE(r.call(leader, creds).ok()) << r.what << " before";

    if (kase.remove) {
      auto removed = k.Remove(n.NodeId());
      ASSERT_TRUE(removed.ok()) << removed.error_message();
    } else {
      // Stops Raft under a manager whose other parts keep running, so ending the node is left to
      // its watcher.
      n.AsManager()->KillRaft();
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 30s);
    auto ended = n.Wait(ctx);
    cancel();
    ASSERT_FALSE(ended) << "the node ends by itself";
    EXPECT_NE(ended.error().What().find(n.NodeId()), std::string::npos) << ended.error().What();
    EXPECT_NE(ended.error().What().find(kase.error), std::string::npos) << ended.error().What();
    // The error has to stay readable after Wait has returned it, with the same text.
    ASSERT_TRUE(n.Err());
    EXPECT_EQ(n.Err()->What(), ended.error().What());

    for (const auto& r : kase.refused) {
      // Denied, not merely unavailable: the leader must answer for certain that the node is gone,
      // with no waiting or retry in the test.
      auto refused = r.call(leader, creds);
      EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << r.what << ": " << refused.error_message();
    }
    // Stopping a node that has already ended by itself must still succeed.
    EXPECT_TRUE(n.Stop(core::Context()));
    // Here nobody removed the node, so its record and its Raft member are still in the cluster.
    // The test takes them out before it checks that writes go on.
    if (!kase.remove) {
      ASSERT_TRUE(k.Remove(n.NodeId()).ok());
    }
    // The cluster goes on writing without the node.
    EXPECT_TRUE(Eventually([&] { return k.Write(fmt::format("after-{}", &kase - cases)).ok(); }));
  }
}

TEST(NodeLifecycle, ADemotedManagerCanNoLongerReadTheUnlockKey) {
  Cluster k(2);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto settings = k.Manager("demoted");
  Node n(settings);
  auto st = StartAndWait(n);
  ASSERT_TRUE(st) << st.error().What();
  auto creds = SavedCredentials(settings.state_dir, k.unlock_key);
  // Shows that the certificate could read the key before the demotion, so the refusals below are
  // due to the demotion.
  ASSERT_TRUE(ReadUnlockKey(k.c.PeerAddress(0), creds).ok());

  auto demoted = k.Demote(n.NodeId());
  ASSERT_TRUE(demoted.ok()) << demoted.error_message();
  // On the leader at once, and on the follower as soon as it has applied the demotion.
  grpc::Status refused;
  // The leader is asked first and gets no time, since a successful Demote is already in its store.
  // The follower applies the entry a little later and gets up to 10 s.
  for (int i : {0, 1}) {
    EXPECT_TRUE(Eventually(
        [&] {
          refused = ReadUnlockKey(k.c.PeerAddress(i), creds);
          return refused.error_code() == grpc::StatusCode::PERMISSION_DENIED;
        },
        i == 0 ? 0s : 10s))
        << i << ": " << refused.error_message();
    // The text matters too: it comes from the check against the store, while the certificate
    // itself still says manager.
    EXPECT_EQ(refused.error_message(), fmt::format("node {} is no longer a manager", n.NodeId())) << i;
  }
  // Still a node of the cluster: it may keep its session.
  EXPECT_TRUE(OpenSession(k.c.PeerAddress(0), creds).ok());
}

// Whether a node's directory holds anything a start wrote.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that doesn't exist counts as having no leftovers, as the failed start may have
  // removed the one it made.
  if (!fs::exists(dir, ec)) return out;
  // Subdirectories are listed as well as files, so even an empty one left behind fails the test,
  // and relative paths keep the failure message short.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  return out;
}

TEST(NodeLifecycle, AStartThatFailsHalfwayLeavesNothingBehindAndTheNextStartSucceeds) {
  // A single manager makes the Raft check sharp: a leftover second voter would raise the quorum
  // from one to two, and the next write would fail.
  Cluster k(1);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  RecordingExecutor exec(std::map<std::string, std::string>{{"role", "ingress"}});
  using Setup = std::pair<NodeSettings, std::function<void(NodeSettings&)>>;
  // A manager whose peer address another socket holds; the returned function moves it to a free
  // port. `shared`: the holder lets other SO_REUSEPORT listeners in, as another node's would.
  auto onTakenPort = [&](const std::string& name, bool bootstrap, bool shared) {
    auto s = k.Manager(name);
    // Without a join address or saved state, the manager bootstraps a cluster of its own.
    if (bootstrap) {
      s.join_address.clear();
      s.join_token.clear();
      s.unlock_key.clear();
    }
    // Shared ownership lets the returned function be copied, as std::function requires, while one
    // socket holds the port until that function runs.
    auto taken = std::make_shared<TakenPort>(shared);
    s.bind = s.advertise = taken->Address();
    return Setup(s, [taken](NodeSettings& n) mutable {
      auto& m = std::get<ManagerSettings>(n);
      // The new port is picked while the old one is still held, and only then is the holder
      // dropped.
      m.bind = m.advertise = fmt::format("127.0.0.1:{}", testing::FreePort());
      taken.reset();
    });
  };
  struct Case {
    std::string what;
    // Builds the settings and whatever makes the first start fail; the returned function
    // takes the obstacle away again.
    std::function<Setup()> setup;
    std::string error;
  } cases[] = {
      {"bootstrap on a taken port", [&] { return onTakenPort("boot", true, false); }, "unable to listen on"},
      // Two managers on one port would split its connections.
      {"bootstrap on a port another node's server listens on", [&] { return onTakenPort("boot-shared", true, true); },
       "unable to listen on"},
      {"join on a taken port", [&] { return onTakenPort("join-port", false, false); }, "unable to listen on"},
      // The socket comes last, after Raft has taken the node in as a voter.
      {"join whose socket cannot be bound",
       [&] {
         auto s = k.Manager("join-sock");
         fs::create_directories(k.c.Root() / "join-sock");
         // A plain file stands where the socket's directory belongs, so the start gets through
         // Raft and fails at the local server.
         std::ofstream(k.c.Root() / "join-sock" / "run") << "in the way";
         return Setup(s, [&k](NodeSettings&) { fs::remove(k.c.Root() / "join-sock" / "run"); });
       },
       "cluster.sock"},
      {"worker join that cannot save its certificate",
       [&] {
         auto s = k.Worker("worker", exec);
         fs::create_directories(s.state_dir);
         std::ofstream(fs::path(s.state_dir) / "certs") << "in the way";
         // Nothing to take away: the leftovers check already requires that the failed start
         // removed the file standing at "certs".
         return Setup(s, [](NodeSettings&) {});
       },
       "unable to write"},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.what);
    auto before = k.Nodes().size();
    auto [settings, clear] = kase.setup();
    fs::path dir = std::visit([](const auto& s) { return fs::path(s.state_dir); }, settings);
    {
      // The failed node is destroyed at the end of this block, so the checks below see the state
      // after all of its cleanup.
      Node n(settings);
      auto st = StartAndWait(n);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().What().find(kase.error), std::string::npos) << st.error().What();
    }
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(k.Nodes().size(), before) << "no node record is left behind";
    // No Raft member either: with one it could not reach, the lone manager would lose its quorum.
    EXPECT_TRUE(k.Write("after-" + std::to_string(&kase - cases)).ok());

    // May change the settings, as in the taken port cases, which move to a free port before the
    // second start.
    clear(settings);
    Node n(settings);
    auto st = StartAndWait(n);
    ASSERT_TRUE(st) << st.error().What();
    auto* m = std::get_if<ManagerSettings>(&settings);
    // A worker has no ManagerSettings and always joins; a manager joins when it has an address to
    // join. A bootstrapped one forms its own cluster and so never shows up in the node count here.
    bool joined = m == nullptr || !m->join_address.empty();
    if (joined) {
      EXPECT_EQ(k.Nodes().size(), before + 1);
      // Out of the cluster while it runs: the lone manager could not commit a change without it.
      ASSERT_TRUE(k.Remove(n.NodeId()).ok());
    }
    EXPECT_TRUE(n.Stop(core::Context()));
  }
}

TEST(NodeLifecycle, OnlyDirectoriesTheManagerMakesBecomeOwnerOnly) {
  auto root = fs::temp_directory_path() / fmt::format("orch-modes-{}", getpid());
  fs::create_directories(root);
  struct Dir {
    std::string what;
    fs::path path;
    // The two groups show both sides of the rule: directories that existed keep their mode, 0755
    // or 01777, while those the manager makes get 0700.
    std::optional<fs::perms> before;  // made by the test with this mode; absent: by the manager
    unsigned after;
  } dirs[] = {
      {"an existing state directory", root / "state", fs::perms(0755), 0755},
      {"a shared socket directory", root / "shared", fs::perms(01777), 01777},
      {"certificates made inside", root / "state" / "certs", std::nullopt, 0700},
      {"raft made inside", root / "state" / "raft", std::nullopt, 0700},
  };
  for (const auto& d : dirs) {
    if (!d.before) continue;
    fs::create_directories(d.path);
    // Set explicitly, since the umask would otherwise take bits off the mode that
    // create_directories asks for.
    fs::permissions(d.path, *d.before, fs::perm_options::replace);
  }
  {
    ManagerSettings settings;
    settings.name = "modes";
    settings.state_dir = (root / "state").string();
    settings.socket = (root / "shared" / "cluster.sock").string();
    settings.bind = fmt::format("127.0.0.1:{}", testing::FreePort());
    Manager m(settings);
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 60s);
    auto st = m.Start(ctx);
    if (st) st = m.WaitReady(ctx);
    cancel();
    ASSERT_TRUE(st) << st.error().What();
    for (const auto& d : dirs) {
      struct stat info {};
      ASSERT_EQ(::stat(d.path.c_str(), &info), 0) << d.what;
      // The mask 07777 keeps the sticky bit in view, without which a change from 01777 to 0777
      // would go unnoticed.
      EXPECT_EQ(info.st_mode & 07777, d.after) << d.what;
    }
    struct stat sock {};
    ASSERT_EQ(::stat((root / "shared" / "cluster.sock").c_str(), &sock), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0600u) << "the socket guards itself";
    m.Kill();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::orchestration::node

/*
 * Runs the socket client, the record store, the token code and the node service against real
 * managers of a local test cluster. OneManager starts manager 0 and opens a Socket on it;
 * ThreeManagers adds two managers and three workers that join with a token fetched through that
 * first manager. Tests about records and tokens need one manager, while those about followers,
 * roles and node removal need them all. SocketTest uses no cluster and checks how connecting
 * retries and which error comes out. Cluster state settles with a delay, so the tests poll for it
 * with Eventually.
 */
#include "pkg/cluster/controller/socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/cluster/executor.h"
#include "pkg/cluster/store.h"
#include "pkg/cluster/token/store.h"
#include "pkg/cluster/token/token.h"
#include "platform/orchestration/node/node.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::cluster::controller {
namespace {

using platform::core::WithTimeout;
using platform::orchestration::testing::LocalCluster;
namespace orch = platform::orchestration::node;

// Polls every 100 ms until f holds or the limit passes. The last call after the loop catches a
// condition that came true during the final sleep.
template <typename F>
bool Eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

// Sorted, so that comparisons do not depend on the order in which the store lists records.
std::vector<std::string> Names(const std::vector<api::Config>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.spec().annotations().name());
  std::sort(out.begin(), out.end());
  return out;
}

class OneManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short heartbeat lets a change of node state show up quickly. It is set before the manager
    // starts.
    cluster.Settings(0).heartbeat_period = std::chrono::milliseconds(300);
    ASSERT_TRUE(cluster.Start(0));
    socket = std::make_shared<Socket>(cluster.Settings(0).socket);
  }
  // Each call gives a new context with 30 seconds of its own. The cancel function is kept until
  // TearDown, so the context stays usable for the whole test.
  Context Ctx() {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
    cancels.push_back(cancel);
    return ctx;
  }
  void TearDown() override {
    for (auto& c : cancels) c();
  }

  // Room for three managers, of which this fixture starts only number 0; ThreeManagers starts the
  // others.
  LocalCluster cluster{3};
  std::shared_ptr<Socket> socket;
  std::vector<platform::core::CancelFunc> cancels;
};

TEST_F(OneManager, RecordsAreCreatedListedReplacedAndRemoved) {
  Store store(socket);
  auto ctx = Ctx();
  ASSERT_TRUE(store.CreateConfig(ctx, {.Name = "static-config"}, "static"));
  ASSERT_TRUE(store.CreateConfig(ctx, {.Prefix = "chunk", .Labels = {{"update", "1"}}}, "c1"));
  ASSERT_TRUE(store.CreateConfig(ctx, {.Prefix = "chunk", .Labels = {{"update", "2"}}}, "c2"));
  auto cert = store.CreateConfig(ctx, {.Name = "cert-a", .Labels = {{"kind", "cert"}}}, "pem");
  ASSERT_TRUE(cert) << cert.error().What();

  struct Case {
    std::string name;
    ConfigFilter filter;
    std::size_t count;
  };
  // Four records exist here: static-config, cert-a and two chunks. Prefixes and names are
  // alternatives, so chunk or static-config gives 2 + 1 = 3, while a label narrows the match, so
  // chunk with update=2 gives 1. An empty label value asks only that the key be present, which
  // holds for both chunks.
  const Case listings[] = {
      {"empty texts mean no filter", {.Prefixes = {""}, .Names = {""}, .Labels = {}}, 4},
      {"prefix", {.Prefixes = {"chunk"}}, 2},
      {"prefix and label", {.Prefixes = {"chunk"}, .Labels = {{"update", "2"}}}, 1},
      {"label key only", {.Labels = {{"update", ""}}}, 2},
      {"name or prefix", {.Prefixes = {"chunk"}, .Names = {"static-config"}}, 3},
      {"no match", {.Names = {"absent"}}, 0},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.name);
    auto got = store.GetConfigs(ctx, c.filter);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->size(), c.count);
  }
  auto chunks = store.GetConfigs(ctx, {.Prefixes = {"chunk"}});
  for (const auto& c : *chunks) {
    EXPECT_TRUE(c.spec().annotations().name().starts_with("chunk-"));
    // A prefix becomes a unique name: 6 characters of "chunk-" and a generated ending of 19.
    EXPECT_EQ(c.spec().annotations().name().size(), 6u + 19u);
  }

  auto read = store.GetConfigByID(ctx, *cert);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->spec().data(), "pem");
  EXPECT_EQ(read->spec().annotations().labels().at("kind"), "cert");

  // Replacing: a new record under the same name.
  auto replaced = store.UpsertConfig(ctx, {.Name = "cert-a", .Labels = {{"kind", "cert"}}}, "pem2");
  ASSERT_TRUE(replaced) << replaced.error().What();
  // The id changes on a replace, so an id kept from before an upsert no longer names the current
  // record.
  EXPECT_NE(*replaced, *cert);
  auto now = store.GetConfigs(ctx, {.Names = {"cert-a"}});
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(now->front().spec().data(), "pem2");
  // The returned id is that of the new record, and the single match above shows that the old one
  // is gone.
  EXPECT_EQ(now->front().id(), *replaced);

  // A write the layer refuses (data over its limit) keeps the old record.
  auto too_big = store.UpsertConfig(ctx, {.Name = "cert-a"}, std::string(600000, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().What().find("config data must be larger than 0 and less than"), std::string::npos)
      << too_big.error().What();
  now = store.GetConfigs(ctx, {.Names = {"cert-a"}});
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(now->front().spec().data(), "pem2");

  // Two matches: refused, nothing removed.
  auto two = store.UpsertConfig(ctx, {.Prefix = "chunk"}, "c3");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(), "2 configs found with the given annotation. Cannot upsert");
  EXPECT_EQ(store.GetConfigs(ctx, {.Prefixes = {"chunk"}})->size(), 2u);
  // An annotation that names nothing lists every record and so cannot designate one.
  EXPECT_FALSE(store.UpsertConfig(ctx, {}, "x"));
  // No match: created.
  auto fresh = store.UpsertConfig(ctx, {.Name = "dynamic-config"}, "d");
  ASSERT_TRUE(fresh) << fresh.error().What();

  ASSERT_TRUE(store.RemoveConfigByID(ctx, *replaced));
  auto gone = store.GetConfigByID(ctx, *replaced);
  ASSERT_FALSE(gone);
  // The id appears twice, once from the store's own wrapping and once from the service's message.
  EXPECT_EQ(gone.error().What(), fmt::format("unable to get config with id \"{}\": rpc error: code = NotFound desc = "
                                             "config {} not found",
                                             *replaced, *replaced));
  auto again = store.RemoveConfigByID(ctx, *replaced);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().What().starts_with(fmt::format("unable to remove config with id \"{}\": ", *replaced)));
  // The chunk names are generated, so they are taken from the earlier listing. The expected list
  // is already in sorted order, and cert-a is missing because its replacement was removed by id.
  EXPECT_EQ(Names(*store.GetConfigs(ctx, {})),
            (std::vector<std::string>{Names(*chunks)[0], Names(*chunks)[1], "dynamic-config", "static-config"}));
}

TEST_F(OneManager, CreationErrorsAreWrapped) {
  Store store(socket);
  auto ctx = Ctx();
  ASSERT_TRUE(store.CreateConfig(ctx, {.Name = "taken"}, "a"));
  // The first text is complete, but the second stops after "desc = " because the rest is the
  // service's own wording. Comparing only the start serves both.
  const std::pair<Annotation, std::string> cases[] = {
      {{.Name = "taken"},
       "unable to create config: rpc error: code = AlreadyExists desc = config taken already "
       "exists"},
      {{.Name = "-bad-"}, "unable to create config: rpc error: code = InvalidArgument desc = "},
  };
  for (const auto& [annotation, error] : cases) {
    auto got = store.CreateConfig(ctx, annotation, "b");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().What().starts_with(error)) << got.error().What();
  }
}

TEST_F(OneManager, TokensGoThroughAFileStoreAndParseBack) {
  auto ctx = Ctx();
  auto clients = NewClients(ctx, cluster.Settings(0).socket);
  ASSERT_TRUE(clients) << clients.error().What();
  // The source serves as both the cluster lister and the unlock key getter, which is why Fetch
  // gets it twice.
  TokenSource source(clients->Control, clients->CA);
  auto tokens = token::Fetch(ctx, source, source);
  ASSERT_TRUE(tokens) << tokens.error().What();
  std::string key = cluster.Get(0)->UnlockKey();
  // Without this check, the comparisons below would also hold if no key had been set anywhere.
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(tokens->Controller.UnlockKey, key);
  EXPECT_EQ(tokens->Proxy.UnlockKey, key);
  EXPECT_TRUE(tokens->Controller.ClusterToken.starts_with("o1.m."));
  EXPECT_TRUE(tokens->Proxy.ClusterToken.starts_with("o1.w."));

  // Two directory levels below the cluster's root, so the store has to create the path itself.
  std::string dir = (cluster.Root() / "secrets" / "nested").string();
  token::FilesystemStore store(dir);
  for (const auto& t : {tokens->Controller, tokens->Proxy}) {
    // Nothing stored for a role is a success with an empty optional, not an error. In the second
    // round the controller token is already on disk, so this also shows that the roles do not
    // share an entry.
    auto none = store.Get(ctx, t.Role);
    ASSERT_TRUE(none) << none.error().What();
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(store.Set(ctx, t));
    std::string file = dir + "/" + std::string(token::String(t.Role));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: a token file can be read and
    // written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds exactly the token's bytes, so the text read here can go straight to Parse.
    EXPECT_EQ(text, t.Bytes());
    auto parsed = token::Parse(text, t.Role);  // hex, digest and parts all check out
    ASSERT_TRUE(parsed) << parsed.error().What();
    EXPECT_EQ(*parsed, t);
    auto back = store.Get(ctx, t.Role);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, t);
  }
  struct stat dst {};
  ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
  // The directory may be listed by others; it is the mode of each file that keeps the token
  // private.
  EXPECT_EQ(dst.st_mode & 0777, 0755u);

  // The worker token joins a proxy; the CA client of the shared socket serves the key too.
  auto ca = socket->CA(ctx);
  ASSERT_TRUE(ca);
  // These clients come from the shared Socket and not from NewClients, so equal tokens show that
  // both ways of connecting give the same answers.
  TokenSource shared(*socket->Control(ctx), *ca);
  auto again = token::Fetch(ctx, shared, shared);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tokens);
}

TEST_F(OneManager, ControlSocketIsForItsOwnerOnly) {
  // The socket grants every call of the control API, the unlock key included.
  const std::filesystem::path sock = cluster.Settings(0).socket;
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory is checked too: without search permission on it, other users cannot reach the
  // socket by its path.
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SocketTest, Connecting) {
  // The cases below expect the default lookup to fail, which cannot happen where one of these
  // paths exists.
  if (std::filesystem::exists(kDefaultSocketPaths[0]) || std::filesystem::exists(kDefaultSocketPaths[1])) {
    GTEST_SKIP() << "a default control socket exists on this host";
  }
  {
    // No path and no default socket: retried until the context is about to end.
    Socket socket("");
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1500));
    auto started = std::chrono::steady_clock::now();
    auto got = socket.Control(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "unable to find a valid socket");
    // The attempts are one second apart: the first fails at 0, the second at about 1000 ms, where
    // less than a second is left and the error is returned. The bound of 900 ms leaves some slack
    // for the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // This context has no deadline, which would keep a Socket retrying without end; NewClients
    // looks once and returns.
    auto once = NewClients(Context(), "");
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().What(), "unable to find a valid socket");
  }
  {
    // A path that does not exist yet: the connection is made, the first call fails.
    auto socket = std::make_shared<Socket>("/nonexistent/ombrix/cluster.sock");
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
    // Making a channel does not touch the socket, so this succeeds with a path that leads nowhere.
    // The failure appears in the listing below, as a gRPC status.
    ASSERT_TRUE(socket->Control(ctx));
    Store store(socket);
    auto got = store.GetConfigs(ctx, {});
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().What().starts_with("unable to get configs: rpc error: code = ")) << got.error().What();
  }
  {
    // The dial's error is returned and retried.
    int dials = 0;
    Socket socket("/tmp/x.sock",
                  [&](const Context&, const std::string& target,
                      const grpc::ChannelArguments&) -> Result<std::shared_ptr<grpc::Channel>> {
                    ++dials;
                    EXPECT_EQ(target, "unix:/tmp/x.sock");
                    return platform::core::Failf("bad settings");
                  });
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1500));
    auto got = socket.CA(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "bad settings");
    // One dial at the start and one after a second; the 500 ms then left are too short for a
    // third.
    EXPECT_EQ(dials, 2);
    Store store(std::make_shared<Socket>(""));
    // Less than the one second between attempts, so the first attempt is also the last and the
    // store wraps that attempt's error.
    auto [short_ctx, short_cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
    auto wrapped = store.GetConfigs(short_ctx, {});
    short_cancel();
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().What(), "unable to get control client: unable to find a valid socket");
  }
}

// Three managers and three workers: an ingress proxy, a mesh proxy and one without labels.
class ThreeManagers : public OneManager {
 protected:
  void SetUp() override {
    // Done for all three before the base SetUp starts manager 0, since the others start soon after
    // it.
    for (int i = 0; i < 3; ++i) cluster.Settings(i).heartbeat_period = std::chrono::milliseconds(300);
    OneManager::SetUp();
    // The managers join one after the other through manager 0, each up before the next one starts.
    for (int i : {1, 2}) {
      auto joined = cluster.JoinAndStart(i, 0);
      ASSERT_TRUE(joined) << joined.error().What();
    }
    auto ctx = Ctx();
    auto clients = NewClients(ctx, cluster.Settings(0).socket);
    TokenSource source(clients->Control, clients->CA);
    auto tokens = token::Fetch(ctx, source, source);
    ASSERT_TRUE(tokens);
    for (const auto& [name, role] :
         std::vector<std::pair<std::string, std::string>>{{"ingress1", "ingress"}, {"mesh1", "mesh"}, {"bare1", ""}}) {
      std::map<std::string, std::string> labels;
      // bare1 gets no role label at all, so only a listing without a role filter can return it.
      if (!role.empty()) labels["role"] = role;
      executors.push_back(std::make_unique<Executor>(std::map<std::string, ControllerFactory, std::less<>>{}, labels));
      workers.push_back(std::make_unique<orch::Node>(orch::WorkerSettings{
          .name = name,
          .state_dir = (cluster.Root() / name).string(),
          .join_address = cluster.PeerAddress(0),
          .join_token = tokens->Proxy.ClusterToken,
          .executor = executors.back().get(),
      }));
      auto st = workers.back()->Start(ctx);
      ASSERT_TRUE(st) << st.error().What();
      ASSERT_TRUE(workers.back()->WaitReady(ctx));
    }
  }
  void TearDown() override {
    // The workers stop first, while the managers they talk to are still running. The result is
    // ignored because a test may have stopped a worker already.
    for (auto& w : workers) (void)w->Stop(Context());
    OneManager::TearDown();
  }

  // Declared before the workers, so it is destroyed after them and no node is left with a dangling
  // executor pointer.
  std::vector<std::unique_ptr<Executor>> executors;
  std::vector<std::unique_ptr<orch::Node>> workers;
};

std::vector<std::string> Hostnames(const std::vector<api::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.description().hostname());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ThreeManagers, RecordsThroughAFollowerAndNodesByRole) {
  // Picks a manager that is not the leader: 2 when 1 leads, otherwise 1. Writes through its socket
  // then have to reach the leader by way of a follower.
  int follower = cluster.Leader() == 1 ? 2 : 1;
  auto via_follower = std::make_shared<Socket>(cluster.Settings(follower).socket);
  Store store(via_follower);
  auto ctx = Ctx();
  auto id = store.CreateConfig(ctx, {.Name = "static-config"}, "v1");
  ASSERT_TRUE(id) << id.error().What();
  auto replaced = store.UpsertConfig(ctx, {.Name = "static-config"}, "v2");
  ASSERT_TRUE(replaced) << replaced.error().What();
  // Every manager reads its writes.
  for (int i = 0; i < 3; ++i) {
    Store other(std::make_shared<Socket>(cluster.Settings(i).socket));
    auto got = other.GetConfigs(ctx, {.Names = {"static-config"}});
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().spec().data(), "v2");
  }
  ASSERT_TRUE(store.RemoveConfigByID(ctx, *replaced));
  EXPECT_TRUE(store.GetConfigs(ctx, {})->empty());

  Service service(via_follower);
  // Six nodes are three managers and three workers. The second condition waits for the role labels
  // as well, which may arrive after the node itself is listed.
  ASSERT_TRUE(Eventually([&] {
    auto all = service.GetNodes(ctx, {});
    return all && all->size() == 6u && Hostnames(*service.GetNodes(ctx, {.Roles = {"ingress", "mesh"}})).size() == 2u;
  }));
  struct Case {
    std::vector<std::string> roles;
    std::vector<std::string> hosts;
  };
  // Several roles are alternatives, the match is case-sensitive, so "Ingress" finds nothing, and
  // an empty list means no filter. The role "controller" selects the managers, although this
  // fixture sets no such label.
  const Case cases[] = {
      {{"ingress", "mesh"}, {"ingress1", "mesh1"}},
      {{"mesh"}, {"mesh1"}},
      {{"controller"}, {"manager0", "manager1", "manager2"}},
      {{"Ingress"}, {}},
      {{}, {"bare1", "ingress1", "manager0", "manager1", "manager2", "mesh1"}},
  };
  for (const auto& c : cases) {
    auto got = service.GetNodes(ctx, {.Roles = c.roles});
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(Hostnames(*got), c.hosts);
  }
}

TEST_F(ThreeManagers, NodesAreRemovedOnceDown) {
  Service service(socket);
  auto ctx = Ctx();
  // Gives a copy of the node with this host name. A failed listing and an unknown host both give
  // an empty result, so waiting code just tries again.
  auto find = [&](const std::string& host) -> std::optional<api::Node> {
    auto all = service.GetNodes(ctx, {});
    if (!all) return std::nullopt;
    for (auto& n : *all) {
      if (n.description().hostname() == host) return n;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return find("mesh1") && find("mesh1")->status().state() == api::NodeStatus::READY; }));
  // The id is kept because removal goes by id, while the test knows the nodes by host name.
  std::string mesh = find("mesh1")->id();
  auto ready = service.RemoveNode(ctx, mesh);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().What(), "unable to remove a ready node");
  // A refused removal must leave the node listed.
  EXPECT_TRUE(find("mesh1"));

  auto missing = service.RemoveNode(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("unable to get node to remove: rpc error: code = NotFound"))
      << missing.error().What();

  // A stopped worker is removed once it is no longer ready.
  ASSERT_TRUE(workers[1]->Stop(Context()));
  ASSERT_TRUE(Eventually([&] { return find("mesh1")->status().state() != api::NodeStatus::READY; }));
  ASSERT_TRUE(service.RemoveNode(ctx, mesh));
  EXPECT_FALSE(find("mesh1"));

  // A manager that is gone is demoted first, then removed; the cluster keeps its quorum.
  int gone = cluster.Leader() == 2 ? 1 : 2;
  std::string host = fmt::format("manager{}", gone);
  std::string id = find(host)->id();
  cluster.Kill(gone);
  ASSERT_TRUE(Eventually([&] { return find(host) && find(host)->status().state() != api::NodeStatus::READY; }));
  auto st = service.RemoveNode(ctx, id);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_FALSE(find(host));
  // The two managers still running are left, which shows that the removed one was taken off the
  // list and not merely marked as down.
  EXPECT_EQ(service.GetNodes(ctx, {.Roles = {"controller"}})->size(), 2u);
}

}  // namespace
}  // namespace ombrix::cluster::controller

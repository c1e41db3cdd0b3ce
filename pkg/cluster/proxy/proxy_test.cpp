/*
 * Tests the proxy's option checks, the wipe of its node directory and the way Build gets join
 * settings. The table of option checks applies one change at a time to a valid Config. The
 * directory and Build tests work on real files in a temporary directory that belongs to one test,
 * and the Build tests add a file-backed token store and loopback listeners as controllers. Their
 * Configurator waits in milliseconds, and its log lines go to a memory sink where the tests count
 * them.
 */
#include "pkg/cluster/proxy/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/core/process_testing.h"
#include "platform/core/status_testing.h"
#include "platform/orchestration/node/state.h"

namespace ombrix::cluster::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::core::testing::LoopbackListener;

// A fixed name replaces the machine's host name, so the results do not depend on where the test
// runs, and a static peer supplies the discovery method that the defaults lack.
Config ProxyConfigValid() {
  Config cfg = DefaultConfig();
  cfg.Name = "p1";
  cfg.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "10.0.0.1:4242"}};
  return cfg;
}

TEST(ProxyConfig, ValidateNamesTheFirstProblem) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid; a trailing space: a prefix
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"defaults lack a discovery method",
       [](Config& c) {
         c = DefaultConfig();
         c.Name = "p";
       },
       "one discovery method (static or DNS) must be specified"},
      {"no name", [](Config& c) { c.Name = ""; }, "missing node name"},
      {"name ..", [](Config& c) { c.Name = ".."; },
       "invalid node name \"..\": it must be one directory name (no path separator, not \".\" or \"..\")"},
      {"name .", [](Config& c) { c.Name = "."; }, "invalid node name \".\": "},
      {"name with a separator", [](Config& c) { c.Name = "a/b"; }, "invalid node name \"a/b\": "},
      {"name that climbs", [](Config& c) { c.Name = "../controller"; }, "invalid node name \"../controller\": "},
      {"name that is a root", [](Config& c) { c.Name = "/"; }, "invalid node name \"/\": "},
      {"name with dots inside", [](Config& c) { c.Name = "proxy..1"; }, ""},
      {"no state directory", [](Config& c) { c.StateDir = ""; }, "missing state directory path"},
      {"join token store without path",
       [](Config& c) { c.JoinToken = token::StoreConfig{.File = token::FilesystemStoreConfig{}}; },
       "invalid join token configuration: a join token path must be provided"},
      {"no join token record", [](Config& c) { c.JoinToken.reset(); },
       "invalid join token configuration: no join token configuration provided"},
      {"no role", [](Config& c) { c.Role = ""; }, "role is required"},
      {"capitalised role", [](Config& c) { c.Role = "Ingress"; },
       "unsupported role, expected mesh or ingress, got Ingress"},
      {"mesh role", [](Config& c) { c.Role = "mesh"; }, ""},
      {"no discovery record", [](Config& c) { c.Discovery.reset(); },
       "one discovery method (static or DNS) must be specified"},
      {"empty discovery record", [](Config& c) { c.Discovery = DiscoveryConfig{}; },
       "one discovery method (static or DNS) must be specified"},
      {"both methods", [](Config& c) { c.Discovery->DNS = DNSDiscoveryConfig{.Domain = "d"}; },
       "only one discovery method (static or DNS) is allowed"},
      {"no static peer", [](Config& c) { c.Discovery->Static->Peers = ""; }, "at least one peer must be provided"},
      {"empty piece between commas", [](Config& c) { c.Discovery->Static->Peers = "a:1,,b:2"; },
       "invalid peer address: "},
      {"peer without port", [](Config& c) { c.Discovery->Static->Peers = "a:1,b"; },
       "invalid peer address: address b: missing port in address"},
      {"port need not be numeric", [](Config& c) { c.Discovery->Static->Peers = "a:http,[::1]:2"; }, ""},
      {"dns without domain", [](Config& c) { c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{}}; },
       "domain is required for DNS discovery"},
      {"dns with domain", [](Config& c) { c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.Domain = "d"}}; },
       ""},
      {"no distributed record", [](Config& c) { c.Distributed.reset(); },
       "missing advertise address for the distributed features"},
      {"mesh without distributed record",
       [](Config& c) {
         c.Role = "mesh";
         c.Distributed.reset();
       },
       "missing advertise address for the distributed features"},
      {"empty distributed address", [](Config& c) { c.Distributed->Listen = ""; },
       "missing advertise address for the distributed features"},
      {"distributed address without port", [](Config& c) { c.Distributed->Listen = "0.0.0.0"; },
       "invalid distributed address: address 0.0.0.0: missing port in address"},
      {"named distributed port", [](Config& c) { c.Distributed->Listen = ":http"; },
       "invalid port on distributed address: "},
      {"empty distributed port", [](Config& c) { c.Distributed->Listen = "0.0.0.0:"; },
       "invalid port on distributed address: "},
      {"distributed port 9000", [](Config& c) { c.Distributed->Listen = ":9000"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid Config per case keeps one case's change from hiding or causing another's
    // failure.
    Config cfg = ProxyConfigValid();
    c.change(cfg);
    auto st = cfg.Validate();
    platform::core::testing::ExpectStatus(st, c.want);
  }
}

TEST(ProxyConfig, DefaultsAndDistributedPort) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.StateDir, "/var/lib/ombrix");
  EXPECT_EQ(cfg.Role, "ingress");
  ASSERT_TRUE(cfg.JoinToken && cfg.JoinToken->File);
  EXPECT_EQ(cfg.JoinToken->File->Path, "/var/run/secrets");
  EXPECT_FALSE(cfg.Discovery);
  ASSERT_TRUE(cfg.Distributed);
  EXPECT_EQ(cfg.Distributed->Listen, ":8484");
  EXPECT_EQ(DistributedPort(cfg), 8484);
  cfg.Distributed->Listen = ":9000";
  EXPECT_EQ(DistributedPort(cfg), 9000);
}

TEST(ProxyConfig, DiscoveryOfEachMethod) {
  auto logger = engine::log::Logger::New({.sink = std::make_shared<engine::log::MemorySink>()});
  Config cfg = ProxyConfigValid();
  // Given out of order, so that the sorted result below can't be a mere copy of the input.
  cfg.Discovery->Static->Peers = "b:2,a:1";
  auto found = cfg.Discoverer(logger)->Discover(Context());
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(*found, (std::vector<std::string>{"a:1", "b:2"})) << "sorted, nothing added";
}

// A directory for one test, removed at its end.
class ProxyNodeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; anything left under the same path
    // by an earlier run is removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("ombrix-proxy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProxyNodeDirTest, WipesOnlyAProxysOwnState) {
  namespace node = platform::orchestration::node;
  node::SavedState saved{.node_id = "n1", .cluster_id = "c1", .role = ""};
  struct Case {
    std::string name;
    std::string stateFile;  // "-": none
    std::string error;      // prefix; empty: removed
  };
  const Case cases[] = {
      {"no saved state", "-", ""},
      {"a proxy's saved state", saved.Encode("worker"), ""},
      {"a controller's saved state", saved.Encode("manager"), "refusing to remove "},
      {"unreadable saved state", "{not json", "refusing to remove "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, with a subdirectory and a file beside the state, so the checks show
    // that the whole directory goes or stays and not just state.json.
    fs::path nodeDir = dir_ / "p1";
    fs::create_directories(nodeDir / "certificates");
    std::ofstream(nodeDir / "raft.log") << "entries";
    if (c.stateFile != "-") std::ofstream(nodeDir / "state.json") << c.stateFile;
    auto st = WipeNodeDirectory(nodeDir.string());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      EXPECT_FALSE(fs::exists(nodeDir));
      continue;
    }
    ASSERT_FALSE(st);
    // rfind with position 0 looks only at the start, so this is a prefix check: the message has to
    // open with the refusal and the full node directory.
    EXPECT_EQ(st.error().What().rfind(c.error + nodeDir.string(), 0), 0u) << st.error().What();
    EXPECT_TRUE(fs::exists(nodeDir / "raft.log")) << "nothing removed";
    EXPECT_TRUE(fs::exists(nodeDir / "state.json"));
    // The refused directory is still there and would leave its state.json to the next case.
    fs::remove_all(nodeDir);
  }
  EXPECT_TRUE(WipeNodeDirectory((dir_ / "never-made").string())) << "a missing directory is fine";
}

class ProxyBuildTest : public ProxyNodeDirTest {
 protected:
  void SetUp() override {
    // The base has to run first: dir_ is empty until then, and the paths below are built from it.
    ProxyNodeDirTest::SetUp();
    fs::create_directories(dir_ / "tokens");
    tokens_ = std::make_shared<token::FilesystemStore>((dir_ / "tokens").string());
    cfg_ = ProxyConfigValid();
    cfg_.StateDir = (dir_ / "state").string();
  }
  // Uses the real ProbeTCP, so a peer counts as reachable only if something listens at its
  // address. With 50 ms between polls and 500 ms for the peer search, a failing search gets
  // several rounds and still ends quickly.
  Configurator Make(std::vector<std::string> peers) {
    Configurator c(std::make_shared<discovery::Static>("", std::move(peers)), tokens_, ProbeTCP,
                   engine::log::Logger::New({.sink = sink_, .timestamps = false}));
    c.poll.interval = 50ms;
    c.pickLimit = 500ms;
    return c;
  }
  // Counts the matching lines since the test began. The sink is shared by the Configurators that
  // one test makes, so their counts add up.
  int Logged(std::string_view text) const {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  token::Token ProxyToken() const {
    return {.ClusterToken = "o1.worker.abc", .UnlockKey = "k", .Role = token::Role::kProxy};
  }

  std::shared_ptr<token::FilesystemStore> tokens_;
  std::shared_ptr<engine::log::MemorySink> sink_ = std::make_shared<engine::log::MemorySink>();
  Config cfg_;
};

TEST_F(ProxyBuildTest, JoinsTheFirstReachableControllerWithTheProxyToken) {
  LoopbackListener up;
  std::string down;
  {
    // The listener goes away at the end of this scope, leaving an address that was valid a moment
    // ago but where nobody should answer.
    LoopbackListener gone;
    down = gone.Address();
  }
  fs::create_directories(dir_ / "state" / "p1");
  // A leftover file makes the later check of the missing directory mean that Build removed it,
  // rather than that it was never there.
  std::ofstream(dir_ / "state" / "p1" / "leftover") << "x";
  ASSERT_TRUE(tokens_->Set(Context(), ProxyToken()));
  // Sorted by text, so the down one is tried first only when it sorts first.
  auto c = Make({down, up.Address()});
  // A null executor is enough, as Build only copies the pointer into the settings.
  auto s = c.Build(Context(), cfg_, nullptr);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->join_address, up.Address());
  EXPECT_EQ(s->join_token, "o1.worker.abc");
  EXPECT_EQ(s->name, "p1");
  EXPECT_EQ(s->state_dir, (dir_ / "state" / "p1").string());
  EXPECT_FALSE(fs::exists(dir_ / "state" / "p1")) << "joins from an empty node directory";
  // The peers are tried in text order, where a port of 10000 comes before 9000. If the closed
  // address sorts first it is logged once before the open one answers; otherwise it is never
  // dialled and the count is 0.
  EXPECT_EQ(Logged("Unable to connect to peer, skipping"), down < up.Address() ? 1 : 0);
  EXPECT_EQ(Logged("Joining cluster"), 1);
}

TEST_F(ProxyBuildTest, PollsForTheProxyTokenAndIgnoresAControllerToken) {
  LoopbackListener up;
  // A controller token where the proxy token belongs fails the role check on every poll.
  token::Token wrong{.ClusterToken = "o1.manager.abc", .UnlockKey = "k", .Role = token::Role::kController};
  // Written directly to the file, to put a token of the wrong role in the proxy token's place.
  std::ofstream(dir_ / "tokens" / "proxy") << wrong.Bytes();
  auto c = Make({up.Address()});
  // At 50 ms between polls, about six attempts meet the wrong token before the right one replaces
  // it after 300 ms.
  std::thread publisher([&] {
    std::this_thread::sleep_for(300ms);
    (void)tokens_->Set(Context(), ProxyToken());
  });
  auto s = c.Build(Context(), cfg_, nullptr);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would end the process.
  publisher.join();
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->join_token, "o1.worker.abc");
}

TEST_F(ProxyBuildTest, FailuresOfTheWaits) {
  std::string down;
  {
    LoopbackListener gone;
    down = gone.Address();
  }
  {
    SCOPED_TRACE("no token within the set-up time: the last poll's error");
    // Long enough for a first poll also in a sanitized build on a busy machine.
    auto [ctx, cancel] = platform::core::WithTimeout(Context(), 3s);
    // The store is empty, so the wait lasts until the three seconds of ctx run out; the peer is
    // never dialled.
    auto s = Make({down}).Build(ctx, cfg_, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(), "unable to find a join tok: empty token");
  }
  {
    SCOPED_TRACE("no reachable controller");
    ASSERT_TRUE(tokens_->Set(Context(), ProxyToken()));
    auto start = std::chrono::steady_clock::now();
    auto s = Make({down}).Build(Context(), cfg_, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(), "unable to find a valid peer");
    // The bound lies 100 ms, two poll intervals, under the 500 ms pickLimit, to leave room for a
    // search that gives up before its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // One peer logs one line per round, so two lines mean at least two rounds. The block above
    // adds none, having failed before any dial.
    EXPECT_GE(Logged("Unable to connect to peer, skipping"), 2) << "retried";
  }
  {
    SCOPED_TRACE("a controller's state in the node directory");
    namespace node = platform::orchestration::node;
    fs::create_directories(dir_ / "state" / "p1");
    std::ofstream(dir_ / "state" / "p1" / "state.json")
        << node::SavedState{.node_id = "n", .cluster_id = "c", .role = ""}.Encode("manager");
    // The refusal comes from Build's first step, so the token stored above and the unreachable
    // peer have no influence on the result.
    auto s = Make({down}).Build(Context(), cfg_, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What().rfind("refusing to remove ", 0), 0u) << s.error().What();
    EXPECT_TRUE(fs::exists(dir_ / "state" / "p1" / "state.json"));
  }
}

}  // namespace
}  // namespace ombrix::cluster::proxy

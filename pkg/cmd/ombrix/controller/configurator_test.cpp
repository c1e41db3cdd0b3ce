/*
 * Drives the start-up decision against a real token store in a temporary directory, real loopback
 * listeners as peers, and a resolver with a fixed host table. Tests of Build choose a path by what
 * they prepare: a state file, a stored token, or the sort position of the advertised address. They
 * then check the returned action and settings, and often the log lines, which show which branch
 * ran. The helpers are also called directly for address comparison, resolution and the peer
 * search. Intervals and limits are cut to fractions of a second, or a second at most, so that
 * waits which must fail end quickly.
 */
#include "pkg/cmd/ombrix/controller/configurator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "engine/pkg/log/logger.h"
#include "platform/core/process_testing.h"

namespace ombrix::cmd::ombrix::controller {
namespace {

namespace fs = std::filesystem;
namespace token = cluster::token;
using namespace std::chrono_literals;
using platform::core::testing::LoopbackListener;

// Host names and what they resolve to; an unknown name fails.
class ConfiguratorTestResolver final : public cluster::discovery::IPResolver {
 public:
  explicit ConfiguratorTestResolver(std::map<std::string, std::vector<std::string>> hosts) : hosts_(std::move(hosts)) {}
  Result<std::vector<cluster::discovery::IPAddr>> LookupIPAddr(const Context&, const std::string& host) override {
    // Counted before the search, so failed lookups count as well. Tests use the number to prove
    // that nothing was resolved or that an attempt was repeated.
    ++lookups;
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return platform::core::Failf("lookup {}: no such host", host);
    std::vector<cluster::discovery::IPAddr> out;
    for (const auto& ip : it->second) out.push_back({.IP = ip});
    return out;
  }
  int lookups = 0;

 private:
  std::map<std::string, std::vector<std::string>> hosts_;
};

// A loopback port nobody listens on.
std::string ConfiguratorTestClosedAddress() {
  LoopbackListener l;
  return l.Address();  // closed when l goes
}

token::Token ConfiguratorTestToken(std::string key = "unlock-me") {
  return token::Token{.ClusterToken = "o1.x.abc", .UnlockKey = std::move(key), .Role = token::Role::kController};
}

// Holds the directory, token store and options that a test adjusts before it calls Make.
// GoogleTest builds a new fixture for each test, so log lines and tokens do not carry over.
class ControllerConfiguratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel from sharing a directory.
    dir_ = fs::temp_directory_path() / ("ombrix-configurator-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended without TearDown may have left under the same name; an
    // old token or state file would change the path Build takes.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tokens");
    tokens_ = std::make_shared<token::FilesystemStore>((dir_ / "tokens").string());
    cfg_ = DefaultConfig();
    // A fixed name makes the node directory predictable: SaveState writes to "state/c1", where
    // Build looks.
    cfg_.Name = "c1";
    cfg_.StateDir = (dir_ / "state").string();
    cfg_.Socket = (dir_ / "cluster.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The advertised address is handed to discovery here, so a test must set cfg_.Advertise before
  // calling this. Each call also installs a new resolver, which restarts the lookup count at 0.
  Configurator Make(std::vector<std::string> peers, std::map<std::string, std::vector<std::string>> hosts = {}) {
    resolver_ = std::make_shared<ConfiguratorTestResolver>(std::move(hosts));
    Configurator c(std::make_shared<cluster::discovery::Static>(cfg_.Advertise, std::move(peers)), tokens_, resolver_,
                   cluster::ProbeTCP, engine::log::Logger::New({.sink = sink_, .timestamps = false}));
    // Many attempts fit into the short waits of these tests: about 20 intervals of 50 ms in the 1
    // s peer search.
    c.poll.interval = 50ms;
    c.pickLimit = 1s;
    return c;
  }
  // Build only asks whether the file exists, so an empty JSON object is enough.
  void SaveState() {
    fs::create_directories(dir_ / "state" / "c1");
    std::ofstream(dir_ / "state" / "c1" / "state.json") << "{}";
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : sink_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path dir_;
  std::shared_ptr<token::FilesystemStore> tokens_;
  std::shared_ptr<ConfiguratorTestResolver> resolver_;
  std::shared_ptr<engine::log::MemorySink> sink_ = std::make_shared<engine::log::MemorySink>();
  Config cfg_;
};

TEST_F(ControllerConfiguratorTest, SavedStateWithATokenStartsWithItsUnlockKeyAndNoDiscovery) {
  cfg_.Advertise = "127.0.0.1:1";
  SaveState();
  ASSERT_TRUE(tokens_->Set(Context(), ConfiguratorTestToken("the-key")));
  // The resolver knows no hosts, so using this peer would fail; a restart must not need it.
  auto c = Make({"unresolvable:4242"});
  auto built = c.Build(Context(), cfg_, nullptr);
  ASSERT_TRUE(built) << built.error().What();
  EXPECT_EQ(built->action, Action::kStart);
  EXPECT_EQ(built->settings.unlock_key, "the-key");
  EXPECT_EQ(built->settings.state_dir, (dir_ / "state" / "c1").string());
  EXPECT_EQ(built->settings.name, "c1");
  EXPECT_EQ(built->settings.socket, cfg_.Socket);
  EXPECT_EQ(built->settings.advertise, "127.0.0.1:1");
  EXPECT_TRUE(built->settings.join_address.empty());
  EXPECT_TRUE(Logged("Starting from existing state"));
  EXPECT_FALSE(Logged("Discovering cluster"));
}

TEST_F(ControllerConfiguratorTest, SavedStateWithoutATokenFails) {
  cfg_.Advertise = "127.0.0.1:1";
  SaveState();
  // Without the token there is no unlock key for the saved state, so Build has to fail rather than
  // treat the node as new.
  auto built = Make({}).Build(Context(), cfg_, nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().What(), "unable to find join token (despite state found)");
}

// The controller role's file holds text that does not parse. The failure must not pass for an
// absent token, because a lone node without a token would go on to bootstrap.
TEST_F(ControllerConfiguratorTest, ATokenStoreFailureEndsBuild) {
  cfg_.Advertise = "127.0.0.1:1";
  { std::ofstream(dir_ / "tokens" / "controller") << "not a token"; }
  auto built = Make({}).Build(Context(), cfg_, nullptr);
  ASSERT_FALSE(built);
  // Finding the text at position 0 makes this a prefix check; what follows is the store's own
  // wording.
  EXPECT_EQ(built.error().What().rfind("unable to retrieve join token: ", 0), 0u) << built.error().What();
}

TEST_F(ControllerConfiguratorTest, ALoneNewNodeBootstrapsWithoutResolvingAnything) {
  cfg_.Advertise = "ctl.example:4242";
  // Static discovery adds the node's own address to the empty list, which makes it the first entry
  // and equal to the advertised text. The name is unknown to the resolver, so the zero lookups
  // asserted below are what lets this succeed.
  auto c = Make({});
  auto built = c.Build(Context(), cfg_, nullptr);
  ASSERT_TRUE(built) << built.error().What();
  EXPECT_EQ(built->action, Action::kBootstrap);
  EXPECT_TRUE(built->settings.auto_lock_managers);
  EXPECT_TRUE(built->settings.join_token.empty());
  EXPECT_EQ(resolver_->lookups, 0);
  EXPECT_TRUE(Logged("Found peers [ctl.example:4242]"));
  EXPECT_TRUE(Logged("Initializing a new Ombrix cluster"));
}

TEST_F(ControllerConfiguratorTest, WithATokenANewNodeJoinsTheFirstReachablePeerOtherThanItself) {
  // The ports are not known in advance, so neither is the order in which the peers will be tried.
  LoopbackListener self, other, later;
  cfg_.Advertise = self.Address();
  ASSERT_TRUE(tokens_->Set(Context(), ConfiguratorTestToken("k")));
  // This node's own address is skipped although it accepts; the closed one is passed over.
  std::string closed = ConfiguratorTestClosedAddress();
  auto c = Make({closed, other.Address(), later.Address()});
  auto built = c.Build(Context(), cfg_, nullptr);
  ASSERT_TRUE(built) << built.error().What();
  EXPECT_EQ(built->action, Action::kJoin);
  std::vector<std::string> sorted{closed, self.Address(), other.Address(), later.Address()};
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& a : sorted) {
    if (a != closed && a != self.Address()) {
      want = a;
      break;
    }
  }
  EXPECT_EQ(built->settings.join_address, want);
  EXPECT_EQ(built->settings.join_token, "o1.x.abc");
  EXPECT_EQ(built->settings.unlock_key, "k");
  EXPECT_TRUE(Logged("joined-peer"));
}

TEST_F(ControllerConfiguratorTest, AFollowerWaitsForTheLeadersTokenThenJoins) {
  LoopbackListener one, two;
  // The address that sorts first is the initial leader; this node is the other one.
  std::string leaderAddr = std::min(one.Address(), two.Address());
  // Taking the larger text guarantees the follower's role whatever ports the listeners received.
  cfg_.Advertise = std::max(one.Address(), two.Address());
  auto c = Make({leaderAddr});
  std::thread publisher([&] {
    // Long enough for several 50 ms polls to find no token, so the wait itself is exercised before
    // the token appears.
    std::this_thread::sleep_for(200ms);
    (void)tokens_->Set(Context(), ConfiguratorTestToken("late"));
  });
  auto built = c.Build(Context(), cfg_, nullptr);
  // Joined before any fatal assertion: returning from the test with a joinable std::thread would
  // terminate the whole program.
  publisher.join();
  ASSERT_TRUE(built) << built.error().What();
  EXPECT_EQ(built->action, Action::kJoin);
  EXPECT_EQ(built->settings.join_address, leaderAddr);
  EXPECT_EQ(built->settings.unlock_key, "late");
  EXPECT_TRUE(Logged("Waiting for the join tokens to be available"));
  EXPECT_TRUE(Logged("Joining a new cluster"));
}

TEST_F(ControllerConfiguratorTest, AFollowerWithoutTokenFailsWhenTheSetupEnds) {
  cfg_.Advertise = "127.0.0.2:4242";
  auto c = Make({"127.0.0.1:4242"});
  // The token wait has no limit of its own, so this deadline is what ends it.
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), 300ms);
  auto built = c.Build(ctx, cfg_, nullptr);
  ASSERT_FALSE(built);
  // The deadline ends the wait, or the last poll's "empty token" when it fell between polls.
  EXPECT_EQ(built.error().What().rfind("unable to find a join tok: ", 0), 0u) << built.error().What();
}

TEST_F(ControllerConfiguratorTest, InitialLeadership) {
  struct Case {
    std::string name;
    std::string advertise, first;
    bool want;
    std::string error;  // prefix; empty: no error
  };
  const Case cases[] = {
      {"same text", "ctl:4242", "ctl:4242", true, ""},
      {"peer name resolving to the advertised IP", "10.0.0.5:4242", "ctl:4242", true, ""},
      {"same name on another port", "10.0.0.5:4242", "ctl:4243", false, ""},
      {"advertised name resolving to the peer's IP", "ctl:4242", "10.0.0.5:4242", true, ""},
      {"two names resolving to one IP", "ctl:4242", "alias:4242", true, ""},
      {"different IPs", "10.0.0.6:4242", "ctl:4242", false, ""},
      {"IPv6 in canonical form", "[fd00:0::1]:4242", "[fd00::1]:4242", true, ""},
      {"a name with two addresses keeps failing", "10.0.0.5:4242", "multi:4242", false, "retried"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Advertise = c.advertise;
    auto conf = Make({}, {{"ctl", {"10.0.0.5"}}, {"alias", {"10.0.0.5"}}, {"multi", {"10.0.0.5", "10.0.0.6"}}});
    // Leaves room for several attempts at a 50 ms interval in the case that must keep failing; the
    // others succeed on their first attempt.
    auto [ctx, cancel] = platform::core::WithTimeout(Context(), 200ms);
    auto got = conf.isInitialLeader(ctx, c.advertise, c.first);
    // For a case with an error the text is not compared: it must fail, and must have tried more
    // than once.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The advertised side is a literal IP, so each attempt makes a single lookup, for "multi".
      // More than one lookup therefore proves a second attempt.
      EXPECT_GT(resolver_->lookups, 1) << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

// Covers literals, which bypass the resolver, and names, which need exactly one address. The entry
// without a port shows that an address that cannot be split is still accepted, with an empty port.
TEST_F(ControllerConfiguratorTest, ResolveIP) {
  struct Case {
    std::string address;
    std::string ip, port, error;
  };
  const Case cases[] = {
      {"10.0.0.1:80", "10.0.0.1", "80", ""},
      {"[fd00:0:0::1]:80", "fd00::1", "80", ""},
      {"ctl:4242", "10.0.0.5", "4242", ""},
      {"10.0.0.1", "10.0.0.1", "", ""},
      {"nosuch:1", "", "", "unable to resolve host: lookup nosuch: no such host"},
      {"multi:1", "", "", "host resolves to 2 IPs"},
  };
  auto conf = Make({}, {{"ctl", {"10.0.0.5"}}, {"multi", {"10.0.0.5", "10.0.0.6"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = conf.resolveIP(Context(), c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compared in full, which also shows that the resolver's own message is carried in the text.
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->first, c.ip);
    EXPECT_EQ(got->second, c.port);
  }
}

TEST_F(ControllerConfiguratorTest, PickingAPeerGivesUpWhenOnlyThisNodeAnswers) {
  LoopbackListener self;
  cfg_.Advertise = self.Address();
  auto conf = Make({});
  auto start = std::chrono::steady_clock::now();
  // Neither entry can be chosen: the first accepts connections but is this node, and the second
  // has no listener.
  auto got = conf.pickJoinPeer(Context(), self.Address(), {self.Address(), ConfiguratorTestClosedAddress()});
  ASSERT_FALSE(got);
  // The explanation from the last attempt must come back, not a deadline error.
  EXPECT_EQ(got.error().What().rfind("unable to find a valid peer within discovered peers. If no nodes", 0), 0u)
      << got.error().What();
  // The limit is 1 s, but polling may stop a little before it, so the lower bound leaves 100 ms of
  // slack. A search that gave up after one pass would end far sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "retried within its own limit";
}

}  // namespace
}  // namespace ombrix::cmd::ombrix::controller

#include "platform/kvstore/zookeeper/zookeeper.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/kvstore/servers_testing.h"

namespace platform::kvstore::zookeeper {
namespace {

using namespace std::chrono_literals;

// Waits until `check` holds, within `limit`.
bool zkEventually(const std::function<bool()>& check, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

// The next notification that leaves the tree listing `want` for `key`; false when the watch
// ends or the time runs out first.
bool zkWatchSees(Watch& watch, Store& store, const std::string& key, const std::string& want) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 20s);
  while (watch.Next(ctx) == WatchEvent::kChanged) {
    auto listed = store.List({}, key.substr(0, key.find('/')));
    if (!listed) continue;
    for (const auto& p : *listed) {
      if (p.Key == key && p.Value == want) return true;
    }
  }
  return false;
}

// A session keeps its watches across a break of its connection, and when the server expires it
// (the client stayed away longer than its time-out) a new session takes its place, authenticated
// again, with watches made anew. The relay stands for the network between client and server.
TEST(ZooKeeperStoreTest, SessionsSurviveBreaksAndAreReplacedWhenExpired) {
  testing::ZooKeeperServer server({.tls = testing::TLSServing{}, .maxSessionTimeout = 2s});
  if (!server.Started()) GTEST_SKIP() << server.Why();
  testing::LoopbackRelay relay(server.Port());
  const Config tls{.TLS = testing::TestPKI::Get().ClientConfig()};
  Config user = tls;
  user.Username = "ombrix";
  user.Password = "pw";
  auto direct = New({server.Endpoint()}, user);
  auto relayed = New({relay.Endpoint()}, user);
  ASSERT_TRUE(direct.has_value() && relayed.has_value());
  ASSERT_TRUE(testing::WaitStoreAnswers(**direct));
  ASSERT_TRUE((*direct)->Put({}, "tree/a", "1").has_value());

  auto watch = (*relayed)->WatchTree({}, "tree");
  ASSERT_TRUE(watch.has_value()) << watch.error().What();
  relay.Cut();
  std::this_thread::sleep_for(300ms);
  relay.Resume();
  ASSERT_TRUE((*direct)->Put({}, "tree/a", "2").has_value());
  EXPECT_TRUE(zkWatchSees(**watch, **relayed, "tree/a", "2")) << "the watch did not outlive the break";

  // Away for longer than the session's time-out: the server expires it.
  relay.Cut();
  std::this_thread::sleep_for(5s);
  auto away = (*relayed)->Exists({}, "tree/a");
  ASSERT_FALSE(away.has_value());
  EXPECT_NE(away.error().What().find("zookeeper: no session with " + relay.Endpoint() + " after 3s: "),
            std::string::npos)
      << away.error().What();
  relay.Resume();
  // The nodes are the user's own: only a session authenticated as that user reads them.
  EXPECT_TRUE(zkEventually([&] { return (*relayed)->Put({}, "tree/a", "3").has_value(); }));
  auto rewatch = (*relayed)->WatchTree({}, "tree");
  ASSERT_TRUE(rewatch.has_value()) << rewatch.error().What();
  ASSERT_TRUE((*direct)->Put({}, "tree/a", "4").has_value());
  EXPECT_TRUE(zkWatchSees(**rewatch, **relayed, "tree/a", "4"));

  std::ifstream log(server.Dir() + "/server.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Expiring session"), std::string::npos) << "the session was never expired";
}

// Nodes made by an authenticated session belong to its user ("auth" ACL): the same user
// reads them from any session, another password or no credentials cannot.
TEST(ZooKeeperStoreTest, DigestCredentialsGuardTheNodesTheyMade) {
  testing::ZooKeeperServer server;
  if (!server.Started()) GTEST_SKIP() << server.Why();
  auto owner = New({server.Endpoint()}, {.Username = "alice", .Password = "pw"});
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(testing::WaitStoreAnswers(**owner));
  ASSERT_TRUE((*owner)->Put({}, "guarded/http/routers/r/rule", "Host(`a`)").has_value());
  struct authCase {
    std::string name;
    std::string username, password;
    std::string error{};  // set: the listing fails with this text
  };
  const std::vector<authCase> cases = {
      {"the same user in a session of its own", "alice", "pw"},
      {"another password", "alice", "nope", "zookeeper: get /guarded: not authenticated"},
      {"no credentials", "", "", "zookeeper: get /guarded: not authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = New({server.Endpoint()}, {.Username = c.username, .Password = c.password});
    ASSERT_TRUE(store.has_value());
    auto listed = (*store)->List({}, "guarded");
    if (!c.error.empty()) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(listed.has_value()) << listed.error().What();
    EXPECT_EQ(*listed, (std::vector<KVPair>{{"guarded/http/routers/r/rule", "Host(`a`)"}}));
  }
}

}  // namespace
}  // namespace platform::kvstore::zookeeper

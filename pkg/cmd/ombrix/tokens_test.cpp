/*
 * Runs the tokens and recover commands through Execute and checks their output and exact error
 * texts. The tests of the first suite share one single-node cluster, started once, and reach it by
 * passing its socket as a flag. The remaining tests start no cluster and cover what happens when
 * no controller can be found or reached.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/cluster/token/token.h"
#include "pkg/cmd/ombrix/ombrix.h"
#include "pkg/cmd/ombrix/run_testing.h"
#include "platform/json/json.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::cmd::ombrix {
namespace {

using platform::orchestration::testing::LocalCluster;

using testing::Execute;

// Holds the cluster in a static member because the suite's set-up and tear-down are static; the
// tests only read from it, so their order does not matter.
class TokensOfARunningCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new LocalCluster(1);
    // The heartbeat has to be shortened before Start, while the node's settings can still shape
    // how it comes up.
    cluster_->Settings(0).heartbeat_period = std::chrono::milliseconds(300);
    auto st = cluster_->Start(0);
    ASSERT_TRUE(st) << st.error().What();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static std::string Socket() { return "--socket=" + cluster_->Settings(0).socket; }

  static LocalCluster* cluster_;
};
LocalCluster* TokensOfARunningCluster::cluster_ = nullptr;

TEST_F(TokensOfARunningCluster, PrintsBothJoinTokensAsShellExports) {
  auto run = Execute({"ombrix", "tokens", Socket()});
  ASSERT_EQ(run.error, "");
  std::istringstream lines(run.out);
  std::string controller, proxy, rest;
  std::getline(lines, controller);
  std::getline(lines, proxy);
  // A third getline has to fail, which proves that the output is exactly two lines.
  EXPECT_FALSE(std::getline(lines, rest)) << run.out;

  const std::string c_prefix = "export OMBRIX_CONTROLLER_TOKEN=";
  const std::string p_prefix = "export OMBRIX_PROXY_TOKEN=";
  ASSERT_EQ(controller.substr(0, c_prefix.size()), c_prefix);
  ASSERT_EQ(proxy.substr(0, p_prefix.size()), p_prefix);
  // The role is passed to Parse, so each token is checked as the one its variable name promises.
  auto c = cluster::token::Parse(controller.substr(c_prefix.size()), cluster::token::Role::kController);
  auto p = cluster::token::Parse(proxy.substr(p_prefix.size()), cluster::token::Role::kProxy);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE(p) << p.error().What();
  // Different cluster tokens and roles, one unlock key: the cluster's.
  EXPECT_NE(c->ClusterToken, p->ClusterToken);
  EXPECT_EQ(c->UnlockKey, p->UnlockKey);
  // The key inside the token is compared with the one the running node reports, not just with the
  // other token's.
  EXPECT_EQ(c->UnlockKey, cluster_->Get(0)->UnlockKey());
}

TEST_F(TokensOfARunningCluster, OtherFormatsCarryTheSameTokens) {
  auto env = Execute({"ombrix", "tokens", Socket()});
  ASSERT_EQ(env.error, "");
  // Takes what lies between the first '=' and the first newline. The first '=' is at index 30, so
  // a token of n characters starts at 31, the newline is at 31 + n, and the length comes to n.
  std::string controller = env.out.substr(env.out.find('=') + 1, env.out.find('\n') - env.out.find('=') - 1);

  auto json = Execute({"ombrix", "tokens", Socket(), "--format=json"});
  ASSERT_EQ(json.error, "");
  auto doc = boost::json::parse(json.out).as_object();
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("controller").as_string(), controller);
  EXPECT_TRUE(doc.contains("proxy"));

  auto yaml = Execute({"ombrix", "tokens", Socket(), "--format", "yaml"});
  ASSERT_EQ(yaml.error, "");
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the keys.
  EXPECT_EQ(yaml.out.rfind("controller: " + controller + "\nproxy: ", 0), 0u) << yaml.out;

  auto toml = Execute({"ombrix", "tokens", Socket(), "--format=toml"});
  ASSERT_EQ(toml.error, "");
  EXPECT_NE(toml.out.find("Controller = '" + controller + "'"), std::string::npos) << toml.out;

  auto bad = Execute({"ombrix", "tokens", Socket(), "--format=xml"});
  // The format is looked up when the tokens are rendered, so this error appears only after a
  // successful fetch, and nothing has been printed by then.
  EXPECT_EQ(bad.error, "command tokens error: unable to write tokens: no renderer found for \"xml\"");
  EXPECT_EQ(bad.out, "");
}

TEST(Tokens, EndWithTheErrorWhenNoControllerSocketAppears) {
  // A live controller on the machine would answer on a default path and make the expected error
  // impossible, hence the skip.
  bool defaults_exist = access("/var/run/ombrix/cluster.sock", F_OK) == 0 || access("/socket/cluster.sock", F_OK) == 0;
  if (defaults_exist) GTEST_SKIP() << "a controller's default socket exists on this machine";
  EXPECT_EQ(Execute({"ombrix", "tokens"}).error,
            "command tokens error: unable to initialize Ombrix client: unable to find a valid socket");
}

TEST(Recover, FailsWithoutAControllerToAsk) {
  // With no path and no default socket the client cannot be made; with a path it is made and
  // the call finds nothing listening.
  bool defaults_exist = access("/var/run/ombrix/omctl.sock", F_OK) == 0 || access("/socket/omctl.sock", F_OK) == 0;
  // Only this half depends on the machine; the call below names a path of its own and runs in
  // either case.
  if (!defaults_exist) {
    EXPECT_EQ(Execute({"ombrix", "recover"}).error,
              "command recover error: unable to connect to the omctl API: unable to find a valid socket");
  }
  auto run = Execute({"ombrix", "recover", "--socket=/nonexistent/ombrix/omctl.sock"});
  EXPECT_TRUE(run.error.starts_with("command recover error: unable to recover node: ")) << run.error;
}

}  // namespace
}  // namespace ombrix::cmd::ombrix

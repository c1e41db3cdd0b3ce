/*
 * Checks the ready hook and its two bootstrap helpers, both the order of their effects and the
 * exact error texts. The service tests run against a recording scheduler alone, with no cluster.
 * The ReadyHookTest cases share one live single-manager cluster, which supplies real tokens and an
 * unlock key, while the token directory and log sink are fresh for each test. Recording fakes
 * stand in where a test has to make one chosen step fail and see what was done before it.
 */
#include "pkg/cmd/ombrix/controller/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/cluster/controller/socket.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::cmd::ombrix::controller {
namespace {

namespace fs = std::filesystem;
namespace token = cluster::token;
using platform::orchestration::testing::LocalCluster;

// Records what is stored; fails the Set of one role when asked to.
class InitTestStore final : public token::Store {
 public:
  Result<std::optional<token::Token>> Get(const Context&, token::Role) override { return std::nullopt; }
  // The failure is decided before the role is recorded, so stored lists only the tokens that were
  // accepted.
  Status Set(const Context&, const token::Token& t) override {
    if (failRole && *failRole == t.Role) return platform::core::Failf("store is read-only");
    stored.push_back(t.Role);
    return {};
  }
  // With no value, no Set fails.
  std::optional<token::Role> failRole;
  std::vector<token::Role> stored;
};

// Records the names of accepted services in call order and refuses the one whose annotation name
// equals failName. The default empty failName lets every named service through.
class InitTestScheduler final : public Scheduler {
 public:
  Status Schedule(const Context&, const platform::orchestration::api::ServiceSpec& spec) override {
    if (spec.annotations().name() == failName) return platform::core::Failf("no leader");
    scheduled.push_back(spec.annotations().name());
    return {};
  }
  std::string failName;
  std::vector<std::string> scheduled;
};

// Makes a service whose spec holds just a name, or whose build fails with "bad payload". The
// lambda copies name and buildFails because it is called after this function has returned. For
// "acme" the texts are "unable to build acme spec" and "unable to schedule acme service".
BootstrapService InitTestService(std::string name, bool buildFails = false) {
  return BootstrapService{
      .spec = [name, buildFails]() -> Result<platform::orchestration::api::ServiceSpec> {
        if (buildFails) return platform::core::Failf("bad payload");
        platform::orchestration::api::ServiceSpec spec;
        spec.mutable_annotations()->set_name(name);
        return spec;
      },
      .buildError = "unable to build " + name + " spec",
      .scheduleError = "unable to schedule " + name + " service",
  };
}

TEST(BootstrapServices, InOrderUntilTheFirstFailure) {
  struct Case {
    std::string name;
    std::vector<BootstrapService> services;
    std::string failName;
    std::vector<std::string> want;
    std::string error;
  };
  // The failing cases differ in what is left behind. When scheduling collector fails, nothing is
  // recorded; when building acme fails, collector has already been scheduled and stays so, and
  // cleanup is not reached.
  const Case cases[] = {
      {"none", {}, "", {}, ""},
      {"all",
       {InitTestService("collector"), InitTestService("acme"), InitTestService("cleanup")},
       "",
       {"collector", "acme", "cleanup"},
       ""},
      {"scheduling fails",
       {InitTestService("collector"), InitTestService("acme"), InitTestService("cleanup")},
       "collector",
       {},
       "unable to schedule collector service: no leader"},
      {"building fails",
       {InitTestService("collector"), InitTestService("acme", true), InitTestService("cleanup")},
       "",
       {"collector"},
       "unable to build acme spec: bad payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = std::make_shared<InitTestScheduler>();
    scheduler->failName = c.failName;
    // The action and token store keep their defaults, since bootstrapServices reads only the
    // scheduler and the service list.
    InitOpts opts{.Scheduler = scheduler, .BootstrapServices = c.services};
    auto st = bootstrapServices(Context(), opts);
    EXPECT_EQ(scheduler->scheduled, c.want);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

TEST(BootstrapServices, ANewClusterStartsWithAnEmptyIngressChallengeService) {
  auto services = DefaultBootstrapServices();
  ASSERT_EQ(services.size(), 3u);
  // The challenge service is the second entry, so this index depends on the order of the default
  // list.
  auto spec = services[1].spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->annotations().name(), "acmechallenges-ingress");
  EXPECT_EQ(spec->task().generic().kind(), "acmechallenges");
  // Both maps must appear as empty objects rather than be left out of the payload.
  EXPECT_EQ(spec->task().generic().payload().value(), R"({"HTTPChallenges":{},"TLSChallenges":{}})");

  struct Case {
    std::string failName;
    std::string error;
  };
  // failName is the name in the spec's annotations, which can differ from the word in the error:
  // the service named "collector" is reported as "webapi". The middle case also pins the "; "
  // separator that only the ACME entry uses.
  for (const auto& c : std::vector<Case>{
           {"collector", "unable to schedule webapi service: no leader"},
           {"acmechallenges-ingress", "unable to schedule the ACME challenge service; no leader"},
           {"cleanup", "unable to schedule cleanup service: no leader"},
       }) {
    SCOPED_TRACE(c.failName);
    auto scheduler = std::make_shared<InitTestScheduler>();
    scheduler->failName = c.failName;
    auto st = bootstrapServices(Context(), {.Scheduler = scheduler, .BootstrapServices = services});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

// One bootstrapped manager on loopback, shared by the cases below.
class ReadyHookTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share this cluster and its tokens; what they write
  // goes to their own token directories.
  static void SetUpTestSuite() {
    cluster_ = new LocalCluster(1);
    auto st = cluster_->Start(0);
    ASSERT_TRUE(st) << st.error().What();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // The directory is named after the running test and removed first, so files left by an earlier
  // run cannot satisfy or break a check. It is not created here, which lets
  // StartAndJoinWriteNothing test for its absence.
  void SetUp() override {
    tokenDir_ =
        cluster_->Root() / ("tokens-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(tokenDir_);
  }
  // Options for the given action, aimed at the shared manager's socket. Scheduler and
  // BootstrapServices stay empty, so a bootstrap with them stores tokens and schedules nothing.
  InitOpts Opts(Action action) {
    InitOpts opts;
    opts.Action = action;
    opts.Config = DefaultConfig();
    opts.Config.Socket = cluster_->Settings(0).socket;
    opts.TokenStore = std::make_shared<token::FilesystemStore>(tokenDir_.string());
    // The hook logs its messages at debug level, so a higher level would leave the sink without
    // the lines that Logged looks for.
    opts.Logger = engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink_, .timestamps = false});
    return opts;
  }
  // True if at least one captured line contains the text, wherever in the line it stands.
  bool Logged(std::string_view text) const {
    for (const auto& l : sink_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  static LocalCluster* cluster_;
  fs::path tokenDir_;
  std::shared_ptr<engine::log::MemorySink> sink_ = std::make_shared<engine::log::MemorySink>();
};
LocalCluster* ReadyHookTest::cluster_ = nullptr;

TEST_F(ReadyHookTest, BootstrapPublishesBothTokensOwnerOnly) {
  // The hook is called directly below, so this node gets none of its own; it is there to receive
  // the unlock key.
  cluster::Node node(platform::orchestration::node::ManagerSettings{}, nullptr, engine::log::Logger::New());
  auto hook = Init(Opts(Action::kBootstrap));
  auto st = hook(Context(), node);
  ASSERT_TRUE(st) << st.error().What();

  // A second store on the same directory reads the tokens back from what the hook's store wrote
  // there.
  token::FilesystemStore store(tokenDir_.string());
  auto controller = store.Get(Context(), token::Role::kController);
  auto proxy = store.Get(Context(), token::Role::kProxy);
  // Two checks in one: the read succeeded, and it found a token.
  ASSERT_TRUE(controller && *controller);
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*controller)->UnlockKey, cluster_->Get(0)->UnlockKey());
  EXPECT_NE((*controller)->ClusterToken, (*proxy)->ClusterToken);
  for (const char* name : {"controller", "proxy"}) {
    struct stat info {};
    ASSERT_EQ(::stat((tokenDir_ / name).c_str(), &info), 0) << name;
    // The mask keeps the nine permission bits and drops the file type; 0600 is read and write for
    // the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(Logged("Initializing node...")) << "action=bootstrap";
  EXPECT_TRUE(Logged("action=bootstrap"));
  EXPECT_TRUE(Logged("Node is initialized"));
}

TEST_F(ReadyHookTest, StartAndJoinWriteNothing) {
  for (Action action : {Action::kStart, Action::kJoin}) {
    SCOPED_TRACE(std::string(String(action)));
    cluster::Node node(platform::orchestration::node::ManagerSettings{}, nullptr, engine::log::Logger::New());
    auto st = Init(Opts(action))(Context(), node);
    ASSERT_TRUE(st) << st.error().What();
    // Even the directory must be missing, so neither action may touch the store.
    EXPECT_FALSE(fs::exists(tokenDir_));
    EXPECT_TRUE(Logged("action=" + std::string(String(action))));
    EXPECT_TRUE(Logged("Node is initialized"));
  }
}

// Takes real tokens from the running cluster but stores them in the fake, which shows the order of
// the Set calls. A refused controller token leaves the list empty, while a refused proxy token
// leaves the controller's in place.
TEST_F(ReadyHookTest, TokensAreStoredControllerFirst) {
  auto clients = cluster::controller::NewClients(Context(), cluster_->Settings(0).socket);
  ASSERT_TRUE(clients) << clients.error().What();
  cluster::controller::TokenSource source(clients->Control, clients->CA);
  struct Case {
    std::optional<token::Role> failRole;
    std::vector<token::Role> stored;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, {token::Role::kController, token::Role::kProxy}, ""},
      {token::Role::kController, {}, "unable to set the controller token: store is read-only"},
      {token::Role::kProxy, {token::Role::kController}, "unable to set the proxy token: store is read-only"},
  };
  for (const auto& c : cases) {
    InitTestStore store;
    store.failRole = c.failRole;
    auto st = BootstrapTokens(Context(), source, source, store);
    EXPECT_EQ(store.stored, c.stored);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

TEST_F(ReadyHookTest, ABootstrapThatCannotStoreItsTokensSchedulesNothing) {
  auto opts = Opts(Action::kBootstrap);
  auto store = std::make_shared<InitTestStore>();
  store->failRole = token::Role::kController;
  opts.TokenStore = store;
  auto scheduler = std::make_shared<InitTestScheduler>();
  opts.Scheduler = scheduler;
  // One service that would succeed if reached, so an empty scheduled list shows that the hook
  // stopped at the tokens.
  opts.BootstrapServices = {InitTestService("collector")};
  cluster::Node node(platform::orchestration::node::ManagerSettings{}, nullptr, engine::log::Logger::New());
  auto st = Init(opts)(Context(), node);
  ASSERT_FALSE(st);
  // Both layers add their context: the hook's text comes first, then that of BootstrapTokens, then
  // the store's own error.
  EXPECT_EQ(st.error().What(),
            "unable to bootstrap the cluster: unable to set the controller token: store is read-only");
  EXPECT_TRUE(store->stored.empty());
  EXPECT_TRUE(scheduler->scheduled.empty());
}

}  // namespace
}  // namespace ombrix::cmd::ombrix::controller

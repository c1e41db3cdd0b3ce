// The configuration managers over the records of a real one-manager cluster, and the "ombrix"
// provider reading what the dynamic manager stored.
#include "pkg/config/manager.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/server/chan.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "pkg/cluster/control_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::config {
namespace {

using namespace std::chrono_literals;
namespace orch = platform::orchestration;
namespace dyn = ::engine::config::dynamic;

// The service manager, failing for one service name: a scheduling failure part-way.
class managerFailingScheduler final : public Scheduler {
 public:
  managerFailingScheduler(std::shared_ptr<Scheduler> real, std::string failing)
      : real_(std::move(real)), failing_(std::move(failing)) {}
  Status Schedule(const Context& ctx, const api::ServiceSpec& spec) override {
    // The refusal comes before the real scheduler is called, so the named service isn't created,
    // while those scheduled earlier stay.
    if (spec.annotations().name() == failing_) return platform::core::Failure(platform::core::Error("refused"));
    return real_->Schedule(ctx, spec);
  }

 private:
  std::shared_ptr<Scheduler> real_;
  std::string failing_;
};

// The same name gives equal configurations, so a test can build its expected value with a second
// call. The name "a" gives one router "a" with a rule for the path /a.
dyn::Configuration managerRouter(const std::string& name) {
  dyn::Configuration c;
  dyn::Router r;
  r.Rule = "Path(`/" + name + "`)";
  r.Service = "s";
  c.HTTP.emplace().Routers[name] = r;
  return c;
}

static_::Config managerEntryPoints(const std::map<std::string, std::string>& addresses) {
  static_::Config c;
  for (const auto& [name, address] : addresses) {
    ::engine::config::static_::EntryPoint ep;
    // Defaults come first so that they can't overwrite the address set next, and so the entry
    // point can be compared with the stored one after Apply has filled in defaults.
    ep.SetDefaults();
    ep.Address = address;
    c.Configuration.EntryPoints[name] = ep;
  }
  return c;
}

// Swarm network discovery on, with a Docker provider (in Swarm mode or not) or none.
static_::Config managerWithNetworkDiscovery(static_::Config c, std::optional<bool> dockerSwarmMode) {
  // Creates the nested sections and replaces any Cluster section c already had, so a cleanup
  // section set earlier would be lost.
  c.Cluster.emplace().Swarm.emplace().NetworkDiscovery = true;
  // With nullopt the Providers section isn't touched; false still creates a Docker provider, only
  // outside Swarm mode.
  if (dockerSwarmMode) c.Configuration.Providers.emplace().Docker.emplace().SwarmMode = *dockerSwarmMode;
  return c;
}

static_::Config managerWithCleanup(static_::Config c) {
  // The presence of the section is what makes Propagate schedule the cleanup service; the five
  // minutes are just a value to pass on.
  c.Cluster.emplace().Cleanup.emplace().GracePeriod = std::chrono::minutes(5);
  return c;
}

// Every service a static configuration may schedule.
constexpr const char* kManagerServices[] = {"provider", "static-ingress", "mesh", "static-mesh", "cleanup"};

// Runs the managers against one local cluster shared by the whole suite. SetUp empties it and
// makes new clients, and some table tests call it again between cases.
class ManagersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<orch::testing::LocalCluster>(1);
    ASSERT_TRUE(cluster_->Start(0));
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    control_ = std::make_shared<cluster::testing::LocalControl>(*cluster_);
    store_ = std::make_shared<cluster::Store>(control_);
    records_ = std::make_shared<ClusterRecords>(store_);
    services_ = std::make_shared<service::Manager>(control_);
    // Every case starts from an empty cluster.
    auto all = store_->GetConfigs(ctx_, {});
    ASSERT_TRUE(all);
    // The list comes from a filter with no names or prefixes, so dynamic and static records both
    // go.
    for (const auto& r : *all) ASSERT_TRUE(store_->RemoveConfigByID(ctx_, r.id()));
    // Before the first case none of these services exist, so Unschedule has to succeed for an
    // absent one too.
    for (const char* name : kManagerServices) ASSERT_TRUE(services_->Unschedule(ctx_, name));
  }

  size_t Records(const cluster::ConfigFilter& filter) {
    auto recs = store_->GetConfigs(ctx_, filter);
    // A failed read gives 999, which matches none of the expected counts, so it fails the check
    // rather than passing as zero.
    return recs ? recs->size() : 999;
  }
  bool Scheduled(const std::string& name) {
    auto svc = services_->GetService(ctx_, name);
    return svc && svc->has_value();
  }

  static inline std::unique_ptr<orch::testing::LocalCluster> cluster_;
  const Context ctx_;
  std::shared_ptr<cluster::testing::LocalControl> control_;
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<ClusterRecords> records_;
  std::shared_ptr<service::Manager> services_;
};

TEST_F(ManagersTest, NothingStoredReadsAsNothing) {
  // An empty store gives an optional without a value, while the static manager below returns a
  // default configuration; neither is an error.
  auto dynamic = DynamicManager(records_).Get(ctx_);
  ASSERT_TRUE(dynamic);
  EXPECT_FALSE(dynamic->has_value());
  auto statics =
      StaticManager(records_, std::make_shared<ServiceScheduler>(services_), ::engine::log::Logger::New()).Get(ctx_);
  ASSERT_TRUE(statics);
  EXPECT_EQ(*statics, static_::Config{});
}

TEST_F(ManagersTest, DynamicApplyKeepsOneRecordOfTheNewestConfiguration) {
  DynamicManager manager(records_);
  dyn::Configuration withCertificate = managerRouter("a");
  // One blank certificate is enough, since Apply looks only at whether the list is empty.
  withCertificate.TLS.emplace().Certificates.push_back(::engine::tls::CertAndStores{});
  dyn::Configuration withOptions = managerRouter("b");
  withOptions.TLS.emplace().Options["strict"] = ::engine::tls::Options{};

  struct Case {
    std::string name;
    dyn::Configuration conf;
    std::string error;  // empty: accepted
    // What Get must return after the case; after a refusal that is the configuration of the case
    // before.
    dyn::Configuration expected;
  };
  const Case cases[] = {
      {"first", managerRouter("one"), "", managerRouter("one")},
      {"replaces the first", managerRouter("two"), "", managerRouter("two")},
      {"certificates refused, the stored one stays", withCertificate,
       "unable to manage TLS certificates using dynamic configuration", managerRouter("two")},
      {"TLS options accepted", withOptions, "", withOptions},
  };
  // The cases share one store and build on each other, so their order matters: the refused one
  // expects "two" from the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = manager.Apply(ctx_, c.conf);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
    // One record after each case: an accepted configuration removes its predecessor and a refused
    // one writes nothing.
    EXPECT_EQ(Records({.Prefixes = {"dynamic-config"}}), 1u);
    auto got = manager.Get(ctx_);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, c.expected);
  }
  ASSERT_TRUE(manager.Delete(ctx_));
  EXPECT_EQ(Records({.Prefixes = {"dynamic-config"}}), 0u);
}

TEST_F(ManagersTest, TheNewestDynamicRecordIsTheLastWrittenWhateverItsName) {
  // Left over by a failed removal: a record whose name claims a later time than the newer one.
  auto old = dynamic::Marshal(managerRouter("old"));
  auto fresh = dynamic::Marshal(managerRouter("fresh"));
  ASSERT_TRUE(old && fresh);
  // Written directly to the store, as Apply would remove the older record. The large number is
  // written first and so gets the lower version index; Get has to pick dynamic-config-1.
  ASSERT_TRUE(store_->CreateConfig(ctx_, {.Name = "dynamic-config-9999999999999999999"}, *old));
  ASSERT_TRUE(store_->CreateConfig(ctx_, {.Name = "dynamic-config-1"}, *fresh));
  auto got = DynamicManager(records_).Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, managerRouter("fresh"));
}

TEST_F(ManagersTest, StaticApplyValidatesStoresAndPropagates) {
  struct Case {
    std::string name;
    static_::Config conf;
    std::string failingService;  // scheduling of this service fails
    std::string error;           // empty: accepted
    // Also true where scheduling fails, because Apply stores before it propagates.
    bool stored;
    // Services that must exist afterwards; the rest of kManagerServices must be absent.
    std::vector<std::string> scheduled;
  };
  const Case cases[] = {
      {"conflicting entry points refused",
       managerEntryPoints({{"a", "127.0.0.1:8000"}, {"b", "127.0.0.1:8000"}}),
       "",
       R"(entrypoint "b" conflicts with "a", using the same address "127.0.0.1:8000")",
       false,
       {}},
      {"accepted",
       managerEntryPoints({{"web", "127.0.0.1:8001"}}),
       "",
       "",
       true,
       {"provider", "static-ingress", "mesh", "static-mesh"}},
      {"ingress scheduling fails after the provider was updated",
       managerEntryPoints({{"web", "127.0.0.1:8002"}}),
       "static-ingress",
       "unable to propagate static configuration update: unable to schedule static config propagation: refused",
       true,
       {"provider"}},
      {"mesh scheduling fails after the ingress proxies were updated",
       managerEntryPoints({{"web", "127.0.0.1:8005"}}),
       "mesh",
       "unable to propagate static configuration update: unable to schedule mesh service: refused",
       true,
       {"provider", "static-ingress"}},
      {"mesh proxies' scheduling fails after the mesh service was updated",
       managerEntryPoints({{"web", "127.0.0.1:8006"}}),
       "static-mesh",
       "unable to propagate static configuration update: unable to schedule static config propagation: refused",
       true,
       {"provider", "static-ingress", "mesh"}},
      {"network discovery without a Docker provider refused",
       managerWithNetworkDiscovery(managerEntryPoints({{"web", "127.0.0.1:8007"}}), std::nullopt),
       "",
       "unable to enable network discovery without enabling docker provider in swarm mode",
       false,
       {}},
      {"network discovery with a Docker provider outside Swarm mode refused",
       managerWithNetworkDiscovery(managerEntryPoints({{"web", "127.0.0.1:8008"}}), false),
       "",
       "unable to enable network discovery without enabling docker provider in swarm mode",
       false,
       {}},
      {"network discovery with a Docker provider in Swarm mode",
       managerWithNetworkDiscovery(managerEntryPoints({{"web", "127.0.0.1:8009"}}), true),
       "",
       "",
       true,
       {"provider", "static-ingress", "mesh", "static-mesh"}},
      {"a cleanup section schedules the cleanup service",
       managerWithCleanup(managerEntryPoints({{"web", "127.0.0.1:8003"}})),
       "",
       "",
       true,
       {"provider", "static-ingress", "mesh", "static-mesh", "cleanup"}},
      {"cleanup scheduling fails last",
       managerWithCleanup(managerEntryPoints({{"web", "127.0.0.1:8004"}})),
       "cleanup",
       "unable to propagate static configuration update: unable to schedule cleanup service: refused",
       true,
       {"provider", "static-ingress", "mesh", "static-mesh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, so it is called here to clear the previous case's
    // records and services. Without it a service left by the accepted case would show up as
    // scheduled in the failing ones.
    SetUp();
    std::shared_ptr<Scheduler> sched = std::make_shared<ServiceScheduler>(services_);
    // The wrapper refuses one service and passes the others on, which shows how far Propagate got.
    if (!c.failingService.empty()) sched = std::make_shared<managerFailingScheduler>(sched, c.failingService);
    StaticManager manager(records_, sched, ::engine::log::Logger::New({.sink = nullptr}));
    auto st = manager.Apply(ctx_, c.conf);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
    EXPECT_EQ(Records({.Names = {"static-config"}}), c.stored ? 1u : 0u);
    for (const char* name : kManagerServices) {
      // Absent services are checked as well as present ones: with "mesh" failing, "static-mesh"
      // must not exist.
      const bool expected = std::find(c.scheduled.begin(), c.scheduled.end(), name) != c.scheduled.end();
      EXPECT_EQ(Scheduled(name), expected) << name;
    }
    if (c.stored) {
      auto got = manager.Get(ctx_);
      ASSERT_TRUE(got);
      // Only the entry points are compared, as SetEffectiveConfiguration may fill in other parts
      // of the stored copy.
      EXPECT_EQ(got->Configuration.EntryPoints, c.conf.Configuration.EntryPoints);
    }
  }
}

TEST_F(ManagersTest, AStaticConfigurationIsStoredWithItsDefaults) {
  StaticManager manager(records_, std::make_shared<ServiceScheduler>(services_),
                        ::engine::log::Logger::New({.sink = nullptr}));
  // Starts from a configuration without entry points, so the one found below can only come from
  // the defaults.
  ASSERT_TRUE(manager.Apply(ctx_, static_::Config{}));
  auto got = manager.Get(ctx_);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Configuration.EntryPoints.contains("http")) << "the default entry point is stored";
  EXPECT_EQ(got->Configuration.EntryPoints.at("http").Address, ":80");
}

// The mesh service and the mesh proxies get the mesh proxy configuration, never the cluster's
// own entry points.
TEST_F(ManagersTest, MeshServicesCarryTheMeshProxyConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> httpPorts;  // the mesh section's HTTP port limit; none: no section
    std::vector<std::string> entryPoints;
  };
  // A limit of 2 gives two entry points, http-5000 and http-5001; the other three are there with
  // or without a mesh section.
  for (const auto& c : std::vector<Case>{
           {"without a mesh section", std::nullopt, {"drovane", "liveness", "readiness"}},
           {"with a mesh section", 2, {"drovane", "http-5000", "http-5001", "liveness", "readiness"}},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The cluster's own entry point "web" must not turn up in the lists compared below.
    auto conf = managerEntryPoints({{"web", "127.0.0.1:8007"}});
    if (c.httpPorts) {
      auto& mesh = conf.Mesh.emplace();
      mesh.SetDefaults();
      // Set after SetDefaults, which could otherwise overwrite it. The TCP and UDP limits of 0
      // keep the expected list to HTTP ports.
      mesh.HTTPPortLimit = *c.httpPorts;
      mesh.TCPPortLimit = 0;
      mesh.UDPPortLimit = 0;
    }
    StaticManager manager(records_, std::make_shared<ServiceScheduler>(services_),
                          ::engine::log::Logger::New({.sink = nullptr}));
    ASSERT_TRUE(manager.Apply(ctx_, conf));
    for (const char* name : {"mesh", "static-mesh"}) {
      auto svc = services_->GetService(ctx_, name);
      ASSERT_TRUE(svc && svc->has_value()) << name;
      static_::Config carried;
      // The payload of the service's task is the configuration as JSON, so it is decoded back to
      // read the entry points.
      ASSERT_TRUE(::engine::config::parser::UnmarshalJSON((*svc)->spec().task().generic().payload().value(), carried))
          << name;
      std::vector<std::string> names;
      for (const auto& [ep, _] : carried.Configuration.EntryPoints) names.push_back(ep);
      // Sorted so the comparison doesn't depend on the order EntryPoints iterates in; the expected
      // lists are written in sorted order.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.entryPoints) << name;
      // The carried configuration has a mesh section exactly when the applied one had.
      EXPECT_EQ(carried.Mesh.has_value(), c.httpPorts.has_value()) << name;
    }
  }
}

TEST_F(ManagersTest, TheOmbrixProviderSendsWhatChanged) {
  auto manager = std::make_shared<DynamicManager>(records_);
  drovane::provider::OmbrixProvider provider(manager, 5s, ::engine::log::Logger::New({.sink = nullptr}));
  ::engine::server::MessageChan out(10);
  auto received = [&]() -> std::optional<::engine::config::dynamic::Message> {
    // A step that sends nothing must not block the test: after 50 ms without a message the result
    // is empty.
    auto [c, cancel] = platform::core::WithTimeout(ctx_, 50ms);
    auto m = out.Receive(c);
    cancel();
    return m;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::optional<dyn::Configuration> sent;  // none: nothing sent
  };
  // The steps share one provider and one store, so they run in order. Repeating an unchanged
  // configuration sends nothing, while deletion sends EmptyConfiguration so the receiver learns of
  // it.
  const Step steps[] = {
      {"nothing stored", [] {}, std::nullopt},
      {"stored", [&] { ASSERT_TRUE(manager->Apply(ctx_, managerRouter("a"))); }, managerRouter("a")},
      {"the same again", [] {}, std::nullopt},
      {"deleted", [&] { ASSERT_TRUE(manager->Delete(ctx_)); }, drovane::provider::EmptyConfiguration()},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_TRUE(provider.UpdateDynamic(ctx_, out));
    auto m = received();
    // Stops the test if a message is missing or unexpected, so the checks below compare against a
    // value that exists.
    ASSERT_EQ(m.has_value(), s.sent.has_value());
    if (m) {
      EXPECT_EQ(m->ProviderName, "ombrix");
      EXPECT_EQ(m->Configuration, s.sent);
      // The watcher takes it, so that a deleted configuration's items go away.
      EXPECT_FALSE(::engine::server::IsEmptyConfiguration(&*m->Configuration));
    }
  }
}

}  // namespace
}  // namespace ombrix::config

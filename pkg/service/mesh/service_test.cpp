/*
 * Checks the mesh service from its plain builder functions up to whole runs of the controller's
 * loop. The builders are called directly, while the loop runs on a second thread against an
 * in-memory chunk store and scheduler. What the loop produces is read back from those two, which
 * lock because the loop writes while the test polls. Such a run keeps one order: set the timings,
 * make the controller, start Wait, poll for the expected output, cancel the context, join the
 * thread, then read the status. With a mesh section, a fake API server is needed as well, or Wait
 * fails before the loop starts.
 */
#include "pkg/service/mesh/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "mesh/pkg/k8s/fake_cluster_testing.h"
#include "pkg/config/dynamic/payload.h"
#include "pkg/lunet/static.h"

namespace ombrix::service::mesh {
namespace {

namespace k8s = ::mesh::k8s;
using namespace std::chrono_literals;
using platform::core::Context;

// Chunk records in memory.
class MeshServiceChunks final : public ombrix::config::chunker::Store {
 public:
  // Ids come from a counter that only grows, so a removed id is not handed out again and a
  // reference names one payload for the store's whole life.
  Result<std::string> CreateConfig(const Context&, const ombrix::cluster::Annotation&, std::string data) override {
    std::lock_guard lock(mu_);
    std::string id = "chunk-" + std::to_string(++n_);
    records_[id] = std::move(data);
    return id;
  }
  // An unknown id succeeds too, since erase ignores a missing key.
  Status RemoveConfigByID(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    records_.erase(id);
    return platform::core::Ok();
  }
  // Joins whatever is still stored, in id order, so the chunks of a replaced configuration have to
  // be removed before the result is a single payload.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [id, d] : records_) out += d;
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> records_;
  int n_ = 0;
};

// Keeps every definition scheduled, with the time it came.
class MeshServiceScheduler final : public ombrix::service::Scheduler {
 public:
  struct Scheduled {
    api::ServiceSpec spec;
    std::chrono::steady_clock::time_point at;
  };
  Status Schedule(const Context&, const api::ServiceSpec& spec) override {
    std::lock_guard lock(mu_);
    // The replaced spec has to be saved before it is overwritten below. A first schedule leaves
    // previous_spec unset.
    if (services_.contains(spec.annotations().name())) {
      *services_[spec.annotations().name()].mutable_previous_spec() = services_[spec.annotations().name()].spec();
    }
    *services_[spec.annotations().name()].mutable_spec() = spec;
    // The log keeps the repeats that the map overwrites, stamped by a steady clock so that tests
    // can subtract the times of two propagations.
    log_.push_back({spec, std::chrono::steady_clock::now()});
    return platform::core::Ok();
  }
  Status Unschedule(const Context&, const std::string&) override { return platform::core::Ok(); }
  // Hands out a copy, which a later Schedule does not change. An unknown name gives an empty
  // optional, not an error.
  Result<std::optional<api::Service>> GetService(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    if (!services_.contains(name)) return std::optional<api::Service>();
    return std::optional<api::Service>(services_[name]);
  }
  Status WaitServiceUpdated(const Context&, const std::string&, std::chrono::milliseconds) override {
    return platform::core::Ok();
  }
  // Copies the matches in scheduling order: front() is the first propagation, back() the latest,
  // and the result stays fixed while the loop schedules more.
  std::vector<Scheduled> Named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Scheduled> out;
    for (const auto& s : log_) {
      if (s.spec.annotations().name() == name) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, api::Service> services_;
  std::vector<Scheduled> log_;
};

// The limits are set after SetDefaults, so a 0 asked for by a case stays 0.
ombrix::config::static_::MeshConfig MeshServiceSection(std::int64_t http, std::int64_t tcp, std::int64_t udp) {
  ombrix::config::static_::MeshConfig m;
  m.SetDefaults();
  m.HTTPPortLimit = http;
  m.TCPPortLimit = tcp;
  m.UDPPortLimit = udp;
  return m;
}

TEST(MeshServiceConfig, PortRangesFollowTheLimits) {
  struct Case {
    std::string name;
    std::int64_t http, tcp, udp;
    std::array<int32_t, 6> ranges;
  };
  // Ranges are inclusive and end at start + limit - 1: a limit of 10 gives 5000 to 5009, and a
  // limit of 0 gives 5000 to 4999, where a maximum below the minimum means no ports.
  for (const auto& c : std::vector<Case>{
           {"defaults", 10, 25, 25, {5000, 5009, 10000, 10024, 15000, 15024}},
           {"zero gives an empty range", 0, 1, 0, {5000, 4999, 10000, 10000, 15000, 14999}},
       }) {
    SCOPED_TRACE(c.name);
    auto section = MeshServiceSection(c.http, c.tcp, c.udp);
    // With one namespace already ignored, the check below shows that the mesh namespace is
    // appended to the section's list and does not replace it.
    section.IgnoreNamespaces = {"kube-system"};
    section.ACL = true;
    const auto cfg = MeshControllerConfig(section, "lunet");
    EXPECT_EQ((std::array<int32_t, 6>{cfg.MinHTTPPort, cfg.MaxHTTPPort, cfg.MinTCPPort, cfg.MaxTCPPort, cfg.MinUDPPort,
                                      cfg.MaxUDPPort}),
              c.ranges);
    EXPECT_EQ(cfg.IgnoreNamespaces, (std::vector<std::string>{"kube-system", "lunet"}));
    EXPECT_EQ(cfg.Namespace, "lunet");
    EXPECT_TRUE(cfg.ACLEnabled);
    EXPECT_EQ(cfg.DefaultMode, "http");
    EXPECT_TRUE(cfg.WatchNamespaces.empty());
  }
}

TEST(MeshServiceSpec, Definitions) {
  ombrix::config::static_::Config cluster;
  // An HTTP limit of 2 gives ports 5000 and 5001, so finding the entry point http-5001 after
  // decoding shows that the limits reached the payload.
  cluster.Mesh = MeshServiceSection(2, 1, 1);
  const auto meshStatic = lunet::BuildStaticConfig(cluster);
  auto spec = NewSpec(meshStatic);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->annotations().name(), "mesh");
  EXPECT_EQ(spec->task().generic().kind(), "mesh");
  EXPECT_EQ(spec->replicated().replicas(), 1u);
  ASSERT_EQ(spec->task().placement().constraints_size(), 1);
  EXPECT_EQ(spec->task().placement().constraints(0), "node.role==manager");
  ombrix::config::static_::Config decoded;
  ASSERT_TRUE(engine::config::parser::UnmarshalJSON(spec->task().generic().payload().value(), decoded));
  EXPECT_TRUE(decoded.Configuration.EntryPoints.contains("http-5001"));
  EXPECT_TRUE(decoded.Mesh);

  // The round trip matters because a proxy rebuilds the topology from this payload with the same
  // UnmarshalJSON, and the two-part key of name and namespace has to survive it.
  topology::Topology t;
  t.Services[topology::Key{"web", "shop"}] = topology::Service{.Name = "web", .Namespace = "shop"};
  auto topo = NewMeshTopologySpec(t, "ingress");
  ASSERT_TRUE(topo);
  EXPECT_EQ(topo->annotations().name(), "meshtopology-ingress");
  EXPECT_EQ(topo->task().generic().kind(), "meshtopology");
  auto back = topology::UnmarshalJSON(topo->task().generic().payload().value());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Services.contains(topology::Key{"web", "shop"}));
}

// Holds the store, scheduler and log sink as shared pointers, so a test can look into them while
// the controller made from them is running.
struct MeshServiceFixture {
  std::shared_ptr<MeshServiceChunks> chunks = std::make_shared<MeshServiceChunks>();
  std::shared_ptr<MeshServiceScheduler> sched = std::make_shared<MeshServiceScheduler>();
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  // Short waits keep the runs quick. The missing account directory makes client creation fail
  // unless a test points it at a fake account.
  Timings timings{
      .stopTimeout = 5000ms, .throttleFirst = 100ms, .propagationInterval = 100ms, .accountDir = "/nonexistent"};

  // The controller gets a copy of the timings as they stand now, so a test has to change them
  // before this call. The "mesh" given to the applier makes its definitions show up as
  // "dynamic-mesh".
  std::unique_ptr<Controller> Make(const ombrix::config::static_::Config& cfg) {
    auto applier = std::make_shared<ombrix::service::propagate::DynamicApplier>(
        ombrix::config::chunker::Chunker(chunks, ombrix::config::chunker::kChunkSize), sched, "mesh",
        engine::log::Logger::New({.sink = sink}));
    return std::make_unique<Controller>(cfg, "lunet", applier, sched, engine::log::Logger::New({.sink = sink}),
                                        timings);
  }

  // The engine's own routers can be applied before the internal provider's arrive: waits (up to
  // 30 s, then lets the test's checks say what is missing) for an application that holds the
  // internal provider's readiness router.
  void WaitForInternalReadiness() {
    // The store may be read in the middle of an application, so a payload that does not decode
    // counts as not yet applied and is tried again.
    auto applied = [&] {
      if (sched->Named("dynamic-mesh").empty()) return false;
      auto cfg = ombrix::config::dynamic::Unmarshal(chunks->All());
      return cfg && cfg->HTTP && cfg->HTTP->Routers.contains("readiness@lunet-internal");
    };
    for (int i = 0; i < 3000 && !applied(); ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST(MeshService, WithoutAMeshSectionAppliesTheBaseConfiguration) {
  MeshServiceFixture f;
  auto ctrl = f.Make(lunet::BuildStaticConfig(ombrix::config::static_::Config{}));
  auto [ctx, cancel] = platform::core::WithCancel(Context());
  Status result;
  std::thread runner([&] { result = ctrl->Wait(ctx); });
  f.WaitForInternalReadiness();
  // Wait runs until the context ends, so the join would hang without this. The join in turn has to
  // come before `result` is read, because the runner thread writes it, and before the first
  // ASSERT, because returning with a joinable std::thread terminates the process.
  cancel();
  runner.join();
  EXPECT_TRUE(result);
  ASSERT_FALSE(f.sched->Named("dynamic-mesh").empty());
  EXPECT_TRUE(f.sched->Named("meshtopology-ingress").empty());
  auto applied = ombrix::config::dynamic::Unmarshal(f.chunks->All());
  ASSERT_TRUE(applied);
  ASSERT_TRUE(applied->HTTP);
  EXPECT_TRUE(applied->HTTP->Routers.contains("readiness@lunet-internal"));
  EXPECT_TRUE(applied->HTTP->Middlewares.contains("block-all-middleware@lunet-internal"));
  EXPECT_TRUE(applied->HTTP->Services.contains("block-all-service@lunet-internal"));
  EXPECT_TRUE(applied->HTTP->Routers.contains("ping@internal")) << "the engine's own routers come along";
}

// The base configuration's readiness service reaches the ping handler where the mesh proxies'
// configuration puts it.
TEST(MeshService, TheReadinessServiceFollowsTheAPIEntryPoint) {
  MeshServiceFixture f;
  auto meshStatic = lunet::BuildStaticConfig(ombrix::config::static_::Config{});
  // Moves the port off the default 8080, so a URL fixed to the default could not pass.
  meshStatic.Configuration.EntryPoints["drovane"].Address = ":9123";
  auto ctrl = f.Make(meshStatic);
  auto [ctx, cancel] = platform::core::WithCancel(Context());
  Status result;
  std::thread runner([&] { result = ctrl->Wait(ctx); });
  f.WaitForInternalReadiness();
  cancel();
  runner.join();
  EXPECT_TRUE(result);
  auto applied = ombrix::config::dynamic::Unmarshal(f.chunks->All());
  ASSERT_TRUE(applied && applied->HTTP);
  ASSERT_TRUE(applied->HTTP->Services.contains("readiness@lunet-internal"));
  const auto& lb = applied->HTTP->Services.at("readiness@lunet-internal")->LoadBalancer;
  ASSERT_TRUE(lb);
  ASSERT_EQ(lb->Servers.size(), 1u);
  EXPECT_EQ(lb->Servers[0].URL, "http://127.0.0.1:9123");
}

TEST(MeshServiceConfig, ReadinessURLFollowsTheAPIEntryPoint) {
  struct Case {
    std::string name;
    std::optional<std::string> address;  // of "drovane"; none: no such entry point
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"every address", ":8080", "http://127.0.0.1:8080"},
           {"another port", ":9123", "http://127.0.0.1:9123"},
           {"every IPv4 address", "0.0.0.0:9124", "http://127.0.0.1:9124"},
           {"every IPv6 address", "[::]:9125", "http://[::1]:9125"},
           {"one address", "10.1.2.3:9126", "http://10.1.2.3:9126"},
           {"no port", "localhost", "http://127.0.0.1:8080"},
           {"a UDP address", ":9127/udp", "http://127.0.0.1:8080"},
           {"no API entry point", std::nullopt, "http://127.0.0.1:8080"},
       }) {
    SCOPED_TRACE(c.name);
    auto meshStatic = lunet::BuildStaticConfig(ombrix::config::static_::Config{});
    if (c.address) {
      meshStatic.Configuration.EntryPoints["drovane"].Address = *c.address;
    } else {
      meshStatic.Configuration.EntryPoints.erase("drovane");
    }
    EXPECT_EQ(ReadinessURL(meshStatic), c.url);
  }
}

TEST(MeshService, MeshSectionFailures) {
  struct Case {
    std::string name;
    ombrix::config::static_::MeshConfig section;
    std::string error;
  };
  // HTTP ports start at 5000, so 3081 of them end at 5000 + 3081 - 1 = 8080, the API port; 3080
  // would stop at 8079. That case reports the port error although the clients could not be made
  // either, so the ports have to be checked first.
  for (const auto& c : std::vector<Case>{
           {"outside a cluster", MeshServiceSection(10, 25, 25),
            "unable to create kubernetes clients: could not create client: missing masterURL or kubeConfig"},
           {"an HTTP range over the API port", MeshServiceSection(3081, 25, 25), "invalid mesh port limits: "},
           {"limits of 0 are empty ranges, not invalid ones", MeshServiceSection(0, 0, 0),
            "unable to create kubernetes clients: "},
       }) {
    SCOPED_TRACE(c.name);
    MeshServiceFixture f;
    ombrix::config::static_::Config cluster;
    cluster.Mesh = c.section;
    auto ctrl = f.Make(lunet::BuildStaticConfig(cluster));
    // Safe to call on this thread with a context that is not cancelled only because each case
    // fails before the loop starts.
    auto st = ctrl->Wait(Context());
    ASSERT_FALSE(st);
    // rfind limited to position 0 is a starts-with test, so a case may give just the front of a
    // message.
    EXPECT_EQ(st.error().What().rfind(c.error, 0), 0u) << st.error().What();
  }
}

// The fake API server as the in-cluster API.
struct MeshServiceInCluster : k8s::testing::FakeMeshCluster {
  // Takes `api` from the base class, which is constructed before this member and destroyed after
  // it.
  engine::provider::kubernetes::k8s::testing::InClusterAccount account{api};
  void AddService(const std::string& ns, const std::string& name) {
    api.Apply(k8s::kServices, json::parse(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("},
        "spec":{"clusterIP":"10.0.0.5","ports":[{"name":"http","protocol":"TCP","port":80,"targetPort":8080}]}})"));
  }
};

// Polls for up to 400 x 25 ms = 10 s and checks once more after the last sleep. A timeout returns
// false, so under EXPECT_TRUE the test goes on and can still cancel and join its runner.
bool MeshServiceEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

TEST(MeshService, RunsTheMeshControllerInTheCluster) {
  MeshServiceInCluster cluster;
  cluster.AddService("shop", "web");
  MeshServiceFixture f;
  // Both settings have to come before Make. The directory leads the clients to the fake API
  // server, and the 500 ms interval is measured below against 450 ms, which leaves 50 ms of
  // tolerance.
  f.timings.accountDir = cluster.account.Dir().string();
  f.timings.propagationInterval = 500ms;
  ombrix::config::static_::Config clusterStatic;
  clusterStatic.Mesh = MeshServiceSection(10, 25, 25);
  auto ctrl = f.Make(lunet::BuildStaticConfig(clusterStatic));
  auto [ctx, cancel] = platform::core::WithCancel(Context());
  Status result;
  // Taken before the thread starts, so start-up time can only lengthen the measured delay, not
  // shorten it.
  const auto started = std::chrono::steady_clock::now();
  std::thread runner([&] { result = ctrl->Wait(ctx); });

  // Looks at the newest propagation alone, because each one carries a whole topology, not a change
  // to the one before.
  auto topologyHas = [&](const std::string& name) {
    auto got = f.sched->Named("meshtopology-ingress");
    if (got.empty()) return false;
    auto t = topology::UnmarshalJSON(got.back().spec.task().generic().payload().value());
    return t && t->Services.contains(topology::Key{name, "shop"});
  };
  EXPECT_TRUE(MeshServiceEventually([&] { return topologyHas("web"); }));
  auto first = f.sched->Named("meshtopology-ingress");
  ASSERT_FALSE(first.empty());
  EXPECT_GE(first.front().at - started, 450ms) << "the first topology waits for the first deadline";
  // The test itself added only shop/web, so this object in the "lunet" namespace has to come from
  // the controller.
  EXPECT_TRUE(cluster.api.Get(k8s::kServices, "lunet", "lunet-web-6c756e6574-shop")) << "the shadow service";
  // The dynamic configuration travels apart from the topology and may still lack this router when
  // the topology has arrived, hence a second poll.
  EXPECT_TRUE(MeshServiceEventually([&] {
    auto applied = ombrix::config::dynamic::Unmarshal(f.chunks->All());
    return applied && applied->HTTP && applied->HTTP->Routers.contains("shop-web-80@lunet");
  }));

  // A change after the deadline goes out one interval after it came, never sooner than that
  // after the previous propagation.
  const auto before = f.sched->Named("meshtopology-ingress").size();
  cluster.AddService("shop", "api");
  EXPECT_TRUE(MeshServiceEventually([&] { return topologyHas("api"); }));
  const auto later = f.sched->Named("meshtopology-ingress");
  ASSERT_GT(later.size(), before);
  // `before` was counted ahead of the change, so it indexes the first propagation after that
  // count. With one propagation so far, this compares entries 1 and 0.
  EXPECT_GE(later[before].at - later[before - 1].at, 450ms);

  cancel();
  runner.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace ombrix::service::mesh

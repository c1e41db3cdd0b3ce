/*
 * Runs the controller against a fake cluster, checking what it hands to the store and writes back,
 * then tests the port-range rules and the work queue on their own. A controller test fills the
 * fixture's API, starts Run on a second thread and blocks in the store's WaitFor until a
 * configuration and topology of the wanted shape arrive. The store is called from the controller's
 * thread, so one mutex guards its state and each setter wakes the waiter. Shadow services do not
 * pass through the store, so they are polled for in the fake API.
 */
#include "mesh/pkg/controller/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "mesh/pkg/k8s/fake_cluster_testing.h"

namespace mesh::controller {
namespace {

using namespace std::chrono_literals;

// Keeps what the controller hands on and lets the test wait for it.
class ControllerTestStore final : public SharedStore {
 public:
  void SetConfig(const engine::config::dynamic::Configuration& cfg) override {
    std::lock_guard l(mu_);
    config_ = cfg;
    cv_.notify_all();
  }
  void SetReadiness(bool ready) override {
    std::lock_guard l(mu_);
    ready_ = ready;
    cv_.notify_all();
  }
  void SetTopology(const topology::Topology& t) override {
    std::lock_guard l(mu_);
    topology_ = t;
    ++topologies_;
    cv_.notify_all();
  }
  // Waits until `pred` holds for the last configuration and topology.
  bool WaitFor(
      const std::function<bool(const engine::config::dynamic::Configuration&, const topology::Topology&)>& pred) {
    std::unique_lock l(mu_);
    // The predicate runs with mu_ held, so it must not call back into the store. It is tried again
    // after each setter call, because configuration and topology arrive separately and a new one
    // may be seen beside an old other. Before the first configuration it is not called at all;
    // after 20 s without a match the result is false.
    return cv_.wait_for(l, 20s, [&] { return config_ && pred(*config_, topology_); });
  }
  bool Ready() {
    std::lock_guard l(mu_);
    return ready_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<engine::config::dynamic::Configuration> config_;
  topology::Topology topology_;
  int topologies_ = 0;
  bool ready_ = false;
};

// `extra_meta` is spliced in right after the namespace value, inside "metadata", so a non-empty
// one must start with a comma. The single port 80 is what puts the "-80" into router names such as
// "shop-web-80".
json::value ControllerTestService(const std::string& ns, const std::string& name, const std::string& extra_meta = "") {
  return json::parse(
      R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"(")" + extra_meta +
      R"(},"spec":{"clusterIP":"10.0.0.5","ports":[{"name":"http","protocol":"TCP","port":80,"targetPort":8080}]}})");
}

// Owns one controller and the thread that runs it. Objects applied to `api` before Start are there
// for the informers' first listing; later ones arrive as changes.
struct ControllerFixture : k8s::testing::FakeMeshCluster {
  std::shared_ptr<ControllerTestStore> store = std::make_shared<ControllerTestStore>();
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  std::unique_ptr<Controller> controller;
  std::thread runner;
  platform::core::Status result = platform::core::Ok();

  explicit ControllerFixture(bool acl = false) {
    // The three port ranges are disjoint, as ValidatePortRanges demands. DefaultMode "http" makes
    // services without a traffic-type annotation take their mesh ports from 5000 up.
    Config cfg{.ACLEnabled = acl,
               .DefaultMode = "http",
               .Namespace = "lunet",
               .IgnoreNamespaces = {"lunet"},
               .MinHTTPPort = 5000,
               .MaxHTTPPort = 5009,
               .MinTCPPort = 10000,
               .MaxTCPPort = 10024,
               .MinUDPPort = 15000,
               .MaxUDPPort = 15024};
    controller = NewMeshController(
        clients, cfg, store,
        engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink, .timestamps = false}));
  }
  void Start() {
    // `result` is written on the runner thread without a lock, so a test may read it only after
    // joining `runner`.
    runner = std::thread([this] { result = controller->Run(); });
  }
  ~ControllerFixture() {
    // Run blocks until Shutdown, so the join would hang without this call first. A test may have
    // joined the thread itself, hence the joinable check; the controller goes last because the
    // thread uses it until it ends.
    controller->Shutdown();
    if (runner.joinable()) runner.join();
    controller.reset();
  }
};

TEST(MeshController, ServicesGetShadowsAndConfiguration) {
  ControllerFixture f;
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "web"));
  f.api.Apply(k8s::kServices, ControllerTestService("kube-system", "dns"));
  f.api.Apply(k8s::kPods, json::parse(R"({"metadata":{"name":"web-1","namespace":"shop"},
      "spec":{"containers":[{"ports":[{"containerPort":8080}]}]},"status":{"podIP":"10.1.0.1"}})"));
  f.api.Apply(k8s::kEndpoints, json::parse(R"({"metadata":{"name":"web","namespace":"shop"},
      "subsets":[{"addresses":[{"ip":"10.1.0.1","targetRef":{"kind":"Pod","name":"web-1","namespace":"shop"}}]}]})"));
  f.Start();
  ASSERT_TRUE(f.store->WaitFor([](const auto& cfg, const auto& t) {
    // The server list is part of the condition because a router can appear in a build made before
    // the endpoints and the pod are known.
    return cfg.HTTP->Routers.contains("shop-web-80") && t.Services.contains(topology::Key{"web", "shop"}) &&
           !cfg.HTTP->Services.at("shop-web-80")->LoadBalancer->Servers.empty();
  }));
  // No waiting is needed here: Run declares readiness before it starts the worker, and only the
  // worker produces configurations.
  EXPECT_TRUE(f.store->Ready());
  // The service's own item may come after a "refresh" that already built the configuration.
  auto shadow = f.api.Get(k8s::kServices, "lunet", "lunet-web-6c756e6574-shop");
  // Polls for at most 200 x 50 ms = 10 s.
  for (int i = 0; i < 200 && !shadow; ++i) {
    std::this_thread::sleep_for(50ms);
    shadow = f.api.Get(k8s::kServices, "lunet", "lunet-web-6c756e6574-shop");
  }
  ASSERT_TRUE(shadow);
  // The service is HTTP by default and this is its port at index 0, so the target is MinHTTPPort +
  // 0 = 5000.
  EXPECT_EQ(shadow->at("spec").at("ports").at(0).at("targetPort"), 5000);
  // "kube-system" is not among the fixture's IgnoreNamespaces, and still its service must get no
  // shadow.
  EXPECT_FALSE(f.api.Get(k8s::kServices, "lunet", "lunet-dns-6c756e6574-kube-system"));

  // Deleting the service deletes its shadow and drops it from the configuration.
  f.api.Delete(k8s::kServices, "shop", "web");
  ASSERT_TRUE(
      f.store->WaitFor([](const auto& cfg, const auto&) { return !cfg.HTTP->Routers.contains("shop-web-80"); }));
  // The configuration without the router can be seen before the shadow is gone from the API, so
  // this polls too, for up to 5 s.
  for (int i = 0; i < 100 && f.api.Get(k8s::kServices, "lunet", "lunet-web-6c756e6574-shop"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(f.api.Get(k8s::kServices, "lunet", "lunet-web-6c756e6574-shop"));
  f.controller->Shutdown();
  f.controller->Shutdown();  // twice is harmless
  f.runner.join();
  EXPECT_TRUE(f.result) << f.result.error().What();
}

TEST(MeshController, RefreshRebuildsOnSplitChanges) {
  ControllerFixture f(true);
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "web"));
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "web-v2"));
  f.Start();
  // Waiting for a first configuration makes sure that the split below arrives as a change to a
  // running controller, not as part of the initial load.
  ASSERT_TRUE(f.store->WaitFor([](const auto& cfg, const auto&) { return cfg.HTTP->Routers.contains("shop-web-80"); }));
  f.api.Apply(k8s::kTrafficSplits, json::parse(R"({"metadata":{"name":"canary","namespace":"shop"},
      "spec":{"service":"web","backends":[{"service":"web-v2","weight":10}]}})"));
  EXPECT_TRUE(f.store->WaitFor([](const auto& cfg, const auto& t) {
    return cfg.HTTP->Routers.contains("shop-web-canary-80-traffic-split-direct") &&
           t.TrafficSplits.contains(topology::Key{"canary", "shop"});
  }));
}

// Both pods carry the mesh proxy label, but only the one in the mesh namespace may end up in the
// source range. That namespace is also in IgnoreNamespaces, so the proxy pods must be found even
// though their namespace is ignored for services.
TEST(MeshController, IndirectRoutersBelieveOnlyMeshProxies) {
  ControllerFixture f(true);
  f.api.Apply(k8s::kPods,
              json::parse(R"({"metadata":{"name":"proxy-1","namespace":"lunet","labels":{"component":"lunet-mesh"}},
      "status":{"podIP":"10.9.0.1"}})"));
  f.api.Apply(k8s::kPods,
              json::parse(R"({"metadata":{"name":"impostor","namespace":"shop","labels":{"component":"lunet-mesh"}},
      "status":{"podIP":"10.9.0.2"}})"));
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "web"));
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "web-v2"));
  f.api.Apply(k8s::kServices, ControllerTestService("shop", "front"));
  // "outer" makes web a backend of front while "canary" splits web itself. Web is thus reached
  // through another split, which is the case that needs the indirect router and its whitelist.
  f.api.Apply(k8s::kTrafficSplits, json::parse(R"({"metadata":{"name":"outer","namespace":"shop"},
      "spec":{"service":"front","backends":[{"service":"web","weight":1}]}})"));
  f.api.Apply(k8s::kTrafficSplits, json::parse(R"({"metadata":{"name":"canary","namespace":"shop"},
      "spec":{"service":"web","backends":[{"service":"web-v2","weight":1}]}})"));
  f.Start();
  const std::string name = "shop-web-canary-whitelist-traffic-split-indirect-proxies";
  // This first wait also protects the next one, whose predicate calls `at(name)` and would throw
  // if the middleware were not there.
  ASSERT_TRUE(f.store->WaitFor([&](const auto& cfg, const auto&) { return cfg.HTTP->Middlewares.contains(name); }));
  EXPECT_TRUE(f.store->WaitFor([&](const auto& cfg, const auto&) {
    return cfg.HTTP->Middlewares.at(name)->IPWhiteList->SourceRange == engine::types::List<std::string>{"10.9.0.1"};
  }));
}

TEST(MeshController, CachesThatDoNotFillFailTheStart) {
  ControllerFixture f;
  f.api.FailWith(k8s::kTrafficSplits, 404);
  // Set before Start, since Run reads it on the other thread; it shortens the default wait of 10
  // s.
  f.controller->SyncTimeout = 300ms;
  f.Start();
  // Shutdown is not needed for this join: Run returns by itself once the sync time is over.
  f.runner.join();
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().What(),
            "could not start informers: timed out waiting for controller caches to sync: *v1alpha2.TrafficSplit");
  EXPECT_FALSE(f.store->Ready());
}

TEST(MeshController, PortRanges) {
  // The cases below start from a copy of this configuration and change only what they name, so a
  // failure can come from nothing else.
  const Config good{.MinHTTPPort = 5000,
                    .MaxHTTPPort = 5009,
                    .MinTCPPort = 10000,
                    .MaxTCPPort = 10024,
                    .MinUDPPort = 15000,
                    .MaxUDPPort = 15024};
  EXPECT_TRUE(ValidatePortRanges(good));
  // Limits of 0 and below give empty ranges, which are valid and clash with nothing.
  const std::function<void(Config&)> empties[] = {
      [](Config& c) { c.MaxHTTPPort = 4999; },
      [](Config& c) { c.MaxTCPPort = 9999; },
      [](Config& c) { c.MaxUDPPort = 14999; },
      [](Config& c) { c.MaxHTTPPort = 4989, c.MaxTCPPort = 9990, c.MaxUDPPort = 14000; },
      [](Config& c) { c.MinTCPPort = 5005, c.MaxTCPPort = 5004; },
  };
  for (const auto& change : empties) {
    Config cfg = good;
    change(cfg);
    auto st = ValidatePortRanges(cfg);
    EXPECT_TRUE(st) << st.error().What();
  }
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Config& c) { c.MaxHTTPPort = 4999 + 3090; },
       "invalid mesh port ranges: HTTP ports 5000-8089 take port 8080 of the entry point \"drovane\""},
      {[](Config& c) { c.MinTCPPort = 1000, c.MaxTCPPort = 1100; },
       "invalid mesh port ranges: TCP ports 1000-1100 take port 1081 of the entry point \"readiness\""},
      {[](Config& c) { c.MinHTTPPort = 0, c.MaxHTTPPort = 9; },
       "invalid mesh port ranges: HTTP ports 0-9 are not a range of ports"},
      {[](Config& c) { c.MaxUDPPort = 70000; },
       "invalid mesh port ranges: UDP ports 15000-70000 are not a range of ports"},
      {[](Config& c) { c.MinTCPPort = 5005, c.MaxTCPPort = 5020; },
       "invalid mesh port ranges: HTTP ports 5000-5009 and TCP ports 5005-5020 overlap"},
  };
  for (const auto& c : cases) {
    Config cfg = good;
    c.change(cfg);
    auto st = ValidatePortRanges(cfg);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().What(), c.want);
  }
}

// An item is queued at most once, and one added while a consumer holds it waits for Done, so the
// same key is never handled twice at the same time.
TEST(MeshWorkQueue, DeduplicatesAndRequeuesWhatChangedWhileHeld) {
  k8s::RateLimitingQueue q({});
  q.Add("refresh");
  q.Add("refresh");
  q.Add("shop/web");
  EXPECT_EQ(q.Len(), 2u);
  auto first = q.Get();
  ASSERT_EQ(first, std::optional<std::string>("refresh"));
  q.Add("refresh");  // while it is held: handed out again after Done
  // Only "shop/web" counts; the held "refresh" is not yet back in the queue.
  EXPECT_EQ(q.Len(), 1u);
  q.Done("refresh");
  // "shop/web" was queued earlier than the second "refresh", so it comes out first.
  EXPECT_EQ(q.Get(), std::optional<std::string>("shop/web"));
  EXPECT_EQ(q.Get(), std::optional<std::string>("refresh"));
  q.ShutDown();
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(MeshWorkQueue, RateLimitedDelays) {
  k8s::RateLimitingQueue q({});
  std::vector<std::chrono::nanoseconds> delays;
  // Asking for the delay counts as a requeue, so each call doubles the next answer from 5 ms on.
  for (int i = 0; i < 4; ++i) delays.push_back(q.When("x"));
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5ms, 10ms, 20ms, 40ms}));
  EXPECT_EQ(q.NumRequeues("x"), 4);
  q.Forget("x");
  EXPECT_EQ(q.When("x"), 5ms);
  // The 18th call gives 5 ms x 2^17 = 655.36 s and the 19th would pass 1000 s. Going on to 61
  // calls also checks that the doubling does not overflow the nanosecond count.
  for (int i = 0; i < 60; ++i) q.When("y");
  EXPECT_EQ(q.When("y"), std::chrono::nanoseconds(1000s));  // capped

  q.AddRateLimited("z");
  // Blocks until the first delay of "z" has passed.
  auto item = q.Get();
  EXPECT_EQ(item, std::optional<std::string>("z"));
}

}  // namespace
}  // namespace mesh::controller

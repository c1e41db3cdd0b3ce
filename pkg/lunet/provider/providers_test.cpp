/*
 * Drives both providers and the controller's store through real queues, with a fake cluster in
 * place of Kubernetes. The provider tests start LunetProvider in a pool, read what the controller
 * sends, then stop the pool and look at the topology queue and the captured log. Retries are made
 * quick through RetrySettings and the OnController hook. Waits have time limits, so a provider
 * that sends nothing makes a test fail instead of hang.
 */
#include "pkg/lunet/provider/providers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/pkg/safe/pool.h"
#include "mesh/pkg/k8s/fake_cluster_testing.h"

namespace ombrix::lunet::provider {
namespace {

namespace kube = engine::provider::kubernetes::k8s;
using namespace std::chrono_literals;

// Both ends of a port range are included, so 5000 to 5009 is ten HTTP ports. The controller's own
// namespace is ignored, which leaves the "shop" service as the one to route.
controller::Config ProvidersTestConfig() {
  return controller::Config{.ACLEnabled = false,
                            .DefaultMode = "http",
                            .Namespace = "lunet",
                            .IgnoreNamespaces = {"lunet"},
                            .MinHTTPPort = 5000,
                            .MaxHTTPPort = 5009,
                            .MinTCPPort = 10000,
                            .MaxTCPPort = 10024,
                            .MinUDPPort = 15000,
                            .MaxUDPPort = 15024};
}

// A fake cluster with the mesh's resources and one service with a pod.
struct ProvidersTestCluster : k8s::testing::FakeMeshCluster {
  ProvidersTestCluster() {
    api.Apply(k8s::kServices, json::parse(R"({"metadata":{"name":"web","namespace":"shop"},
        "spec":{"clusterIP":"10.0.0.5","ports":[{"name":"http","protocol":"TCP","port":80,"targetPort":8080}]}})"));
  }
};

// Receives from `ch` for at most `d`.
template <typename C>
auto ProvidersTestReceive(C& ch, std::chrono::milliseconds d) {
  // The result is empty when the time runs out and also when the queue is closed, so a caller must
  // know from the context which of the two it expects.
  auto [ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), d);
  auto got = ch.Receive(ctx);
  cancel();
  return got;
}

// Counts log lines, not occurrences: two matches in one line count once. It is true for at least
// the given number of lines, as retries may add more at any moment.
bool ProvidersTestLogged(const engine::log::MemorySink& sink, std::string_view text, int times = 1) {
  const auto lines = sink.Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; }) >= times;
}

TEST(LunetInternalProvider, SendsTheBaseConfigurationOnce) {
  engine::provider::MessageChan out(10);
  engine::safe::Pool pool{platform::core::Context()};
  LunetInternalProvider p;
  ASSERT_TRUE(p.Init());
  ASSERT_TRUE(p.Provide(out, pool));
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  auto msg = out.Receive(ctx);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ProviderName, "lunet-internal");
  ASSERT_TRUE(msg->Configuration);
  const auto& cfg = *msg->Configuration;
  ASSERT_TRUE(cfg.HTTP && cfg.TCP && cfg.UDP);
  EXPECT_FALSE(cfg.TLS);
  const auto& readiness = cfg.HTTP->Routers.at("readiness");
  EXPECT_EQ(readiness->Rule, "Path(`/ping`)");
  EXPECT_EQ(readiness->EntryPoints, std::vector<std::string>{"readiness"});
  EXPECT_EQ(readiness->Service, "readiness");
  const auto& lb = cfg.HTTP->Services.at("readiness")->LoadBalancer;
  ASSERT_TRUE(lb);
  ASSERT_EQ(lb->Servers.size(), 1u);
  EXPECT_EQ(lb->Servers[0].URL, "http://127.0.0.1:8080");
  EXPECT_EQ(lb->PassHostHeader, std::optional<bool>(true));
  // The blocking service exists but has no servers, so a router that points to it has nowhere to
  // send a request.
  const auto& blockAll = cfg.HTTP->Services.at("block-all-service")->LoadBalancer;
  ASSERT_TRUE(blockAll);
  EXPECT_TRUE(blockAll->Servers.empty());
  EXPECT_FALSE(blockAll->PassHostHeader);
  EXPECT_EQ(cfg.HTTP->Middlewares.at("block-all-middleware")->IPWhiteList->SourceRange,
            std::vector<std::string>{"255.255.255.255"});
  EXPECT_TRUE(cfg.TCP->Routers.empty() && cfg.UDP->Services.empty());
  // Provide has already returned and started no task, so a short wait is enough to show that no
  // second message follows.
  EXPECT_FALSE(ProvidersTestReceive(out, 50ms));
  pool.Stop();
}

// The configuration queue holds one message and the topology queue none, so after the cancel a
// send can return without a reader only by giving up.
TEST(LunetControllerStore, HandOversGiveUpOnceTheRunEnded) {
  engine::provider::MessageChan out(1);
  auto topologies = std::make_shared<TopologyChan>(0);
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  ControllerStore store(out, topologies, ctx);
  store.SetConfig(engine::config::dynamic::Configuration{});
  auto msg = out.Receive();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ProviderName, "lunet");

  cancel();
  // Nobody reads any more: neither call may block.
  store.SetTopology(topology::Topology{});
  // Two calls are needed: the first may still fit into the one free slot, while the second then
  // finds the queue full and must return because the context ended.
  store.SetConfig(engine::config::dynamic::Configuration{});
  store.SetConfig(engine::config::dynamic::Configuration{});
  SUCCEED();
}

TEST(LunetProvider, RunsTheControllerUntilThePoolEnds) {
  ProvidersTestCluster cluster;
  auto sink = std::make_shared<engine::log::MemorySink>();
  // With no buffer, the controller waits in SetTopology until the test reads. The configuration
  // queue has room for ten, so reading the topology first can't block a configuration.
  auto topologies = std::make_shared<TopologyChan>(0);
  engine::provider::MessageChan out(10);
  auto p = std::make_shared<LunetProvider>(ProvidersTestConfig(), cluster.clients, topologies,
                                           engine::log::Logger::New({.sink = sink, .timestamps = false}));
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  auto pool = std::make_unique<engine::safe::Pool>(ctx);
  ASSERT_TRUE(p->Provide(out, *pool));

  auto topology = ProvidersTestReceive(*topologies, 20s);
  ASSERT_TRUE(topology);
  // The key is the name followed by the namespace, while the router name checked below has the
  // namespace first, then the service and its port: "shop-web-80".
  EXPECT_TRUE(topology->Services.contains(topology::Key{"web", "shop"}));
  auto msg = ProvidersTestReceive(out, 20s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ProviderName, "lunet");
  EXPECT_TRUE(msg->Configuration->HTTP->Routers.contains("shop-web-80"));

  pool->Stop();
  EXPECT_FALSE(ProvidersTestReceive(*topologies, 5s)) << "the queue is closed";
  // Stopping the pool makes Run end without an error, so attempt returns Ok and neither the retry
  // message nor the final one may be logged.
  EXPECT_FALSE(ProvidersTestLogged(*sink, "Provider connection error"));
  EXPECT_FALSE(ProvidersTestLogged(*sink, "Cannot connect to provider"));
}

TEST(LunetProvider, RetriesAControllerWhoseCachesNeverFill) {
  ProvidersTestCluster cluster;
  // One resource type that answers 404 is enough to keep the controller's caches from filling, so
  // every attempt fails when its sync timeout passes.
  cluster.api.FailWith(k8s::kTrafficSplits, 404);
  auto sink = std::make_shared<engine::log::MemorySink>();
  auto topologies = std::make_shared<TopologyChan>(0);
  engine::provider::MessageChan out(10);
  auto p = std::make_shared<LunetProvider>(ProvidersTestConfig(), cluster.clients, topologies,
                                           engine::log::Logger::New({.sink = sink, .timestamps = false}),
                                           RetrySettings{.initialInterval = 10ms, .maxInterval = 20ms});
  // Set before Provide because each attempt makes a new controller and calls the hook before
  // running it; a later assignment could race with the first attempt.
  p->OnController = [](controller::Controller& c) { c.SyncTimeout = 100ms; };
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  auto pool = std::make_unique<engine::safe::Pool>(ctx);
  ASSERT_TRUE(p->Provide(out, *pool));
  // Polls for up to 200 times 50 ms, about 10 s. Waiting for two retry messages shows that the
  // second attempt also ran and failed, not just the first.
  for (int i = 0; i < 200 && !ProvidersTestLogged(*sink, "Provider connection error. Retrying in", 2); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ProvidersTestLogged(*sink, "Provider connection error. Retrying in", 2));
  // The part before the colon is added by attempt, the rest comes from the controller, so this
  // checks that the cause is kept in the logged error.
  EXPECT_TRUE(ProvidersTestLogged(*sink, "unable to run mesh controller: could not start informers"));
  pool->Stop();
  EXPECT_FALSE(ProvidersTestReceive(*topologies, 5s)) << "the queue is closed";
}

}  // namespace
}  // namespace ombrix::lunet::provider

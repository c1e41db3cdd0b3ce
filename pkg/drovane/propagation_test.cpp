// A manager and a worker of the orchestration layer in one process: configurations published
// on the manager reach the worker's proxy-node server through the propagation services and are
// served to a real upstream.
#include <gtest/gtest.h>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/control_testing.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/store.h"
#include "pkg/drovane/drovane_testing.h"
#include "pkg/drovane/proxy.h"
#include "pkg/service/manager.h"
#include "pkg/service/propagate/dynamic.h"
#include "pkg/service/propagate/specs.h"
#include "platform/http/nginx_testing.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::drovane {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Nginx;
using platform::http::testing::RawClient;
namespace orch = platform::orchestration;
namespace api = orch::api;

// Routers with random-looking names, so that the compressed form stays large.
::engine::config::dynamic::Configuration propagationLarge(const std::string& upstream, int routers) {
  auto c = testing::RouteAll("web", upstream);
  for (int i = 0; i < routers; ++i) {
    ::engine::config::dynamic::Router r;
    r.EntryPoints = {"web"};
    r.Rule = fmt::format("Host(`h{}-{:x}.example.com`)", i, std::hash<int>()(i) * 2654435761u);
    r.Service = "upstream@cluster";
    c.HTTP->Routers[fmt::format("r{}-{:x}@cluster", i, std::hash<int>()(i * 7919) * 40503u)] = r;
  }
  return c;
}

TEST(PropagationTest, ConfigurationsPublishedOnTheManagerAreServedByTheProxy) {
  Nginx one(R"(location / { return 200 "upstream=one;"; })");
  Nginx two(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog();

  orch::testing::LocalCluster managers(1);
  managers.Settings(0).heartbeat_period = 1s;
  managers.Settings(0).restart_delay = 500ms;
  ASSERT_TRUE(managers.Start(0));
  api::ListClustersResponse clusters;
  ASSERT_TRUE(managers.Control(0)->ListClusters(orch::testing::Call().get(), {}, &clusters).ok());
  ASSERT_EQ(clusters.clusters_size(), 1);

  // The proxy: its server, its factories, a worker node carrying them.
  testing::Loops loops;
  auto logger = ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr});
  ProxyNode proxy("ingress", loops.Executors(), logger);
  cluster::Executor executor(proxy.Factories(), {{"role", "ingress"}});
  orch::node::Node worker(
      orch::node::WorkerSettings{.name = "proxy1",
                                 .state_dir = (managers.Root() / "proxy1").string(),
                                 .join_address = managers.PeerAddress(0),
                                 .join_token = clusters.clusters(0).root_ca().join_tokens().worker(),
                                 .executor = &executor});
  {
    auto st = orch::node::StartAndWait(worker);
    ASSERT_TRUE(st) << st.error().What();
  }
  proxy.Start();

  // The controller side.
  auto control = std::make_shared<cluster::testing::LocalControl>(managers);
  auto services = std::make_shared<::ombrix::service::Manager>(control);
  auto store = std::make_shared<cluster::Store>(control);
  auto chunks = std::make_shared<config::chunker::ClusterStore>(store);
  auto sink = std::make_shared<::engine::log::MemorySink>();
  ::ombrix::service::propagate::DynamicApplier applier(config::chunker::Chunker(chunks, config::chunker::kChunkSize),
                                                       services, "ingress", ::engine::log::Logger::New({.sink = sink}));
  // The 30,000-router update below can take longer than the default wait to build on a busy
  // machine; a wait that ends first keeps the previous chunks until the next update.
  applier.updateTimeout = std::chrono::minutes(3);
  const platform::core::Context ctx;

  const std::string addr = "127.0.0.1:" + std::to_string(orch::testing::FreePort());
  ASSERT_TRUE(
      ::ombrix::service::propagate::PublishStatic(ctx, *services, testing::OneEntryPoint("web", addr), "ingress"));
  ASSERT_TRUE(testing::Eventually([&] { return proxy.GetServer().Port("web").has_value(); }))
      << "the static configuration opens the entry point";

  applier.Apply(ctx, testing::RouteAll("web", one.URL()));
  std::unique_ptr<RawClient> client;
  ASSERT_TRUE(testing::Eventually([&] {
    client = std::make_unique<RawClient>(*proxy.GetServer().Port("web"));
    return testing::Get(*client).find("upstream=one;") != std::string::npos;
  })) << "the first dynamic configuration is served";

  // A second configuration replaces the first under the kept-alive client.
  applier.Apply(ctx, testing::RouteAll("web", two.URL()));
  ASSERT_TRUE(testing::Eventually([&] { return testing::Get(*client).find("upstream=two;") != std::string::npos; }))
      << "the kept-alive connection reaches the new upstream";

  // A configuration larger than one record travels in several chunks.
  // Building 30,000 routers takes a while in a sanitized build on a busy machine.
  applier.Apply(ctx, propagationLarge(one.URL(), 30000));
  ASSERT_TRUE(testing::Eventually([&] { return testing::Get(*client).find("upstream=one;") != std::string::npos; },
                                  std::chrono::minutes(3)));
  bool chunked = false;
  for (const auto& line : sink->Lines()) {
    if (auto pos = line.find("chunked dynamic payload: "); pos != std::string::npos) {
      chunked |= line.find(", 1 chunks") == std::string::npos && line.find(" chunks") != std::string::npos;
    }
  }
  EXPECT_TRUE(chunked) << "the large configuration took more than one chunk";

  // Only the records of the update in force stay.
  auto svc = services->GetService(ctx, "dynamic-ingress");
  ASSERT_TRUE(svc && *svc);
  const int referenced = (*svc)->spec().task().configs_size();
  EXPECT_TRUE(testing::Eventually([&] {
    auto recs = store->GetConfigs(ctx, {.Prefixes = {"chunk"}});
    return recs && static_cast<int>(recs->size()) == referenced;
  })) << "the chunks of earlier updates are removed";

  // A proxy that joins later receives the configuration in force, chunks included.
  proxy.Stop();
  {
    auto [stop_ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), 30s);
    (void)worker.Stop(stop_ctx);
    cancel();
  }
  ProxyNode late("ingress", loops.Executors(), logger);
  cluster::Executor late_executor(late.Factories(), {{"role", "ingress"}});
  orch::node::Node late_worker(
      orch::node::WorkerSettings{.name = "proxy2",
                                 .state_dir = (managers.Root() / "proxy2").string(),
                                 .join_address = managers.PeerAddress(0),
                                 .join_token = clusters.clusters(0).root_ca().join_tokens().worker(),
                                 .executor = &late_executor});
  {
    auto st = orch::node::StartAndWait(late_worker);
    ASSERT_TRUE(st) << st.error().What();
  }
  late.Start();
  EXPECT_TRUE(testing::Eventually([&] {
    auto port = late.GetServer().Port("web");
    if (!port) return false;
    RawClient c(*port);
    return testing::Get(c).find("upstream=one;") != std::string::npos;
  })) << "the late proxy serves the current configuration";
  late.Stop();
  auto [stop_ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), 30s);
  (void)late_worker.Stop(stop_ctx);
  cancel();
}

}  // namespace
}  // namespace ombrix::drovane

// Two ingress proxies' features servers and rate-limit middlewares against one controller's
// manager, over loopback with the cluster's mutual TLS: the limit holds across both proxies.
#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "pkg/distributed/api/features_testing.h"
#include "pkg/distributed/nodes_testing.h"
#include "pkg/distributed/ratelimit/manager.h"
#include "pkg/drovane/middleware/ratelimit/ratelimit.h"

namespace ombrix::distributed::ratelimit {
namespace {

namespace dyn = ::engine::config::dynamic;
namespace orch = platform::orchestration;
namespace tu = ::engine::middlewares::testutil;
using namespace std::chrono_literals;

TEST(DistributedRateLimitCluster, TwoProxiesShareOneLimit) {
  auto root = orch::ca::CreateRootCA();
  ASSERT_TRUE(root.has_value());
  auto controller_creds =
      api::TransportCredentials::FromNode(api::testing::NodeCredentials(*root, orch::api::MANAGER, "controller"));

  // Two ingress proxies: a features server and a rate-limit middleware each.
  struct proxy {
    api::StateEstimator estimator;
    std::unique_ptr<api::Server> server;
    platform::http::HandlerPtr handler;
    std::shared_ptr<tu::RecordingHandler> upstream = std::make_shared<tu::RecordingHandler>();
  };
  std::vector<std::unique_ptr<proxy>> proxies;
  testing::FixedNodes nodes;
  std::map<std::string, std::string> addresses;
  for (const std::string id : {"p1", "p2"}) {
    auto p = std::make_unique<proxy>();
    p->server = std::make_unique<api::Server>(
        "127.0.0.1:0", &p->estimator, engine::log::Logger::New(),
        api::TransportCredentials::FromNode(api::testing::NodeCredentials(*root, orch::api::WORKER, id)));
    ASSERT_TRUE(p->server->Start().has_value());
    auto h = drovane::middleware::ratelimit::New(platform::core::Context(), p->upstream, std::nullopt, p->server.get(),
                                                 "shared@file");
    ASSERT_TRUE(h.has_value());
    p->handler = *h;
    nodes.nodes.push_back(testing::ProxyNode(id));
    addresses[id] = "127.0.0.1:" + std::to_string(p->server->Port());
    proxies.push_back(std::move(p));
  }

  // The controller: a burst of 3 per minute for the subject both proxies send.
  DynamicConfiguration limits;
  config::dynamic::Configuration cfg;
  cfg.HTTP = dyn::HTTPConfiguration{};
  dyn::Middleware mw;
  mw.Plugin = dyn::Plugin{};
  mw.Plugin->RateLimit = dyn::DistributedRateLimit{.Average = 1, .Burst = 3, .Period = std::chrono::minutes(1)};
  cfg.HTTP->Middlewares.Items()["shared@file"] = mw;
  limits.Update(cfg);
  Manager manager(&limits, &nodes, engine::log::Logger::New(),
                  {.creds = controller_creds, .tick = 50ms, .nodeAddress = [&](const orch::api::Node& n) {
                     return addresses[n.id()];
                   }});
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  std::thread run([&, c = ctx] { manager.Run(c); });
  for (int i = 0; i < 100 && manager.ConnectedClients().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(manager.ConnectedClients().size(), 2u);

  auto serve = [&](proxy& p) {
    auto req = tu::NewServerRequest("GET", "/x");
    tu::Recorder w;
    tu::RunSync(p.handler->ServeHTTP(w, req));
    return w.code == 0 ? 200 : w.code;
  };
  // The streams may need a moment before their first question gets through; until then the
  // request passes unlimited and the bucket is not touched.
  std::vector<int> codes = {serve(*proxies[0]), serve(*proxies[1]), serve(*proxies[0]), serve(*proxies[1]),
                            serve(*proxies[0])};
  int upstream = proxies[0]->upstream->calls + proxies[1]->upstream->calls;
  EXPECT_EQ(upstream, 3) << ::testing::PrintToString(codes);
  EXPECT_EQ(codes[3], 429);
  EXPECT_EQ(codes[4], 429);

  cancel();
  run.join();
  for (auto& p : proxies) p->server->Stop();
}

}  // namespace
}  // namespace ombrix::distributed::ratelimit

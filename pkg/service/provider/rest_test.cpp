// The REST provider in a cluster: an ingress proxy's features server forwards what its REST
// route accepted over the RESTProvider stream of the controller running the providers, with
// the cluster's mutual TLS, and answers with what the controller's provider said.
#include "pkg/service/provider/rest.h"

#include <gtest/gtest.h>

#include "pkg/distributed/api/features_testing.h"
#include "pkg/distributed/nodes_testing.h"

namespace ombrix::service::provider {
namespace {

namespace orch = platform::orchestration;
namespace api = distributed::api;
namespace rest = ::engine::provider::rest;
using namespace std::chrono_literals;

// A proxy's features server with its own worker certificate of `root`'s cluster.
std::unique_ptr<api::Server> restIntakeFeatures(const orch::ca::RootCA& root, api::StateEstimator& estimator) {
  auto features = std::make_unique<api::Server>(
      "127.0.0.1:0", &estimator, engine::log::Logger::New(),
      api::TransportCredentials::FromNode(api::testing::NodeCredentials(root, orch::api::WORKER, "p1")));
  EXPECT_TRUE(features->Start().has_value());
  return features;
}

TEST(RESTIntake, ForwardedConfigurationsReachTheControllersProvider) {
  auto root = orch::ca::CreateRootCA();
  ASSERT_TRUE(root.has_value());
  api::StateEstimator estimator;
  auto server = restIntakeFeatures(*root, estimator);
  api::Server& features = *server;

  // Before any controller has a stream, the proxy says so instead of waiting for ever.
  features.SetRESTTimeouts(100ms, 100ms);
  auto early = api::testing::RunOnLoop([&] { return features.ForwardRESTConfiguration("{}"); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().What(), api::kRESTNotTakenText);
  features.SetRESTTimeouts(5s, 5s);

  distributed::testing::FixedNodes nodes;
  nodes.nodes.push_back(distributed::testing::ProxyNode("p1"));
  const std::string address = "127.0.0.1:" + std::to_string(features.Port());

  auto provider = std::make_shared<rest::Provider>(::engine::config::static_::RestProvider{});
  ::engine::provider::MessageChan chan(10);
  ::engine::safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(provider->Provide(chan, pool));
  RESTIntake intake(
      provider, &nodes,
      api::TransportCredentials::FromNode(api::testing::NodeCredentials(*root, orch::api::MANAGER, "controller")),
      engine::log::Logger::New(),
      {.what = "REST provider", .tick = 50ms, .nodeAddress = [&](const orch::api::Node&) { return address; }});
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  std::thread run([&, c = ctx] { intake.Run(c); });
  for (int i = 0; i < 100 && intake.ConnectedClients().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(intake.ConnectedClients().size(), 1u);

  struct Case {
    std::string name;
    std::string configuration;
    int wantStatus;
    bool wantSent;
  };
  const std::vector<Case> cases = {
      {"taken", R"json({"http":{"routers":{"r":{"rule":"Path(`/x`)","service":"s"}}}})json", 200, true},
      {"a local file is refused", R"({"tls":{"certificates":[{"certFile":"/etc/passwd","keyFile":"/etc/passwd"}]}})",
       400, false},
      {"undecodable", "{\"http\":", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = api::testing::RunOnLoop([&] { return features.ForwardRESTConfiguration(c.configuration); });
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_EQ(answer->status(), c.wantStatus) << answer->error();
    if (c.wantSent) {
      auto msg = chan.Receive(platform::core::Context::Background());
      ASSERT_TRUE(msg && msg->Configuration);
      EXPECT_EQ(msg->ProviderName, "rest");
      ASSERT_TRUE(msg->Configuration->HTTP);
      EXPECT_TRUE(msg->Configuration->HTTP->Routers.Items().contains("r"));
    } else {
      EXPECT_FALSE(answer->error().empty());
    }
  }

  // Once the providers stopped, the controller answers that it no longer runs them.
  pool.Stop();
  auto stopped = api::testing::RunOnLoop([&] { return features.ForwardRESTConfiguration("{}"); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status(), 503);
  EXPECT_EQ(stopped->error(), rest::kNotRunningText);

  cancel();
  run.join();
  features.Stop();
}

// Only the cluster's managers may take a proxy's configurations.
TEST(RESTIntake, AWorkerCannotTakeTheStream) {
  auto root = orch::ca::CreateRootCA();
  ASSERT_TRUE(root.has_value());
  api::StateEstimator estimator;
  auto server = restIntakeFeatures(*root, estimator);
  api::Server& features = *server;
  features.SetRESTTimeouts(300ms, 300ms);
  auto client = api::NewRESTProviderClient(
      "127.0.0.1:" + std::to_string(features.Port()),
      api::TransportCredentials::FromNode(api::testing::NodeCredentials(*root, orch::api::WORKER, "p2")));
  ASSERT_TRUE(client);
  ::RESTConfigurationRequest req;
  EXPECT_FALSE(client->Stream->Read(&req));
  EXPECT_EQ(client->Stream->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto answer = api::testing::RunOnLoop([&] { return features.ForwardRESTConfiguration("{}"); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().What(), api::kRESTNotTakenText);
  features.Stop();
}

}  // namespace
}  // namespace ombrix::service::provider

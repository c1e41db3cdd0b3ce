/*
 * Runs NetworkUpdater through the Docker client against a fake engine holding a small swarm.
 * Except in the last test, update is called directly, so its result can be checked at once; the
 * last one goes through UpdateNetworks and the updater's thread. The checks read the proxies'
 * networks back from the engine and count the update requests it received, which shows both what
 * was written and whether anything was.
 */
#include "pkg/docker/networkdiscovery/networkdiscovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/pkg/log/log.h"
#include "platform/docker/fake_engine_testing.h"

namespace ombrix::docker::networkdiscovery {
namespace {

using platform::docker::testing::FakeEngine;

// A swarm with the proxies service "edge_proxies" and two exposed services on two overlays.
struct NetworkSwarm {
  // proxy_networks is JSON pasted into the proxies' task template as it is, so it must be a valid
  // array; the default means no attachments.
  explicit NetworkSwarm(std::string proxy_networks = "[]") {
    engine.AddNetwork(R"({"Id":"n-front","Name":"front","Labels":{}})");
    engine.AddNetwork(R"({"Id":"n-back","Name":"back","Labels":{}})");
    // Its name contains "front" and only the hidden service uses it. Unless a test makes it the
    // default network, seeing it in a result means that a partial name match or a disabled service
    // was counted.
    engine.AddNetwork(R"({"Id":"n-frontier","Name":"frontier","Labels":{}})");
    // No service refers to this one; its component label alone must bring it in.
    engine.AddNetwork(R"({"Id":"n-ombrix","Name":"ombrix","Labels":{"com.quorish.ombrix.component":"net"}})");
    // The version index 7 must come back in the update request, and the "edge_" prefix must be
    // missing from the alias.
    engine.AddService(R"({"ID":"p1","Version":{"Index":7},"Spec":{"Name":"edge_proxies",
        "Labels":{"com.quorish.ombrix.component":"proxies"},"Mode":{"Global":{}},
        "TaskTemplate":{"ContainerSpec":{"Image":"ombrix"},"Networks":)" +
                      proxy_networks + "}}}");
    // Has no enable label, so it counts only when services are exposed by default.
    engine.AddService(
        R"({"ID":"s1","Version":{"Index":1},"Spec":{"Name":"shop","Labels":{"drovane.docker.network":"front"},
        "TaskTemplate":{"Networks":[{"Target":"n-front"}]}}})");
    // Attached by name, not by ID, while the tests expect the ID "n-back".
    engine.AddService(
        R"({"ID":"s2","Version":{"Index":1},"Spec":{"Name":"api","Labels":{"drovane.docker.network":"back","drovane.enable":"true"},
        "TaskTemplate":{"Networks":[{"Target":"back"}]}}})");
    // Explicitly disabled, so it stays out even with exposure by default.
    engine.AddService(
        R"({"ID":"s3","Version":{"Index":1},"Spec":{"Name":"hidden","Labels":{"drovane.docker.network":"frontier","drovane.enable":"false"},
        "TaskTemplate":{"Networks":[{"Target":"n-frontier"}]}}})");
    auto c = platform::docker::Client::New({.Host = engine.Host()});
    EXPECT_TRUE(c);
    client = *c;
  }

  // The targets and aliases of the proxies' task-template networks, sorted by target.
  std::vector<std::pair<std::string, std::string>> ProxyNetworks() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto spec = engine.Service("p1").at("Spec").as_object();
    for (const auto& n : spec.at("TaskTemplate").at("Networks").as_array()) {
      std::string aliases;
      // Needs Aliases on each network. That holds once an update has been written, since the
      // updater adds the key even when it is empty.
      for (const auto& a : n.at("Aliases").as_array()) aliases += std::string(a.as_string());
      out.emplace_back(std::string(n.at("Target").as_string()), aliases);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Zero means the updater found nothing to change or did not get as far as posting.
  int Updates() const { return static_cast<int>(engine.RequestsTo("/v1.24/services/p1/update").size()); }

  // Declared before the client, so the engine outlives the swarm's own handle to it.
  FakeEngine engine;
  std::shared_ptr<platform::docker::Client> client;
};

TEST(NetworkUpdaterTest, AttachesTheProxiesToTheExposedNetworks) {
  NetworkSwarm swarm;
  NetworkUpdater updater(NewEngineClient(swarm.client), true, "", engine::log::WithoutContext());
  ASSERT_TRUE(updater.update());
  // "front" and "back" come from the exposed services, "ombrix" from its label.
  EXPECT_EQ(swarm.ProxyNetworks(), (std::vector<std::pair<std::string, std::string>>{
                                       {"n-back", "proxies"}, {"n-front", "proxies"}, {"n-ombrix", "proxies"}}));
  EXPECT_EQ(swarm.Updates(), 1);
  auto spec = swarm.engine.Service("p1").at("Spec").as_object();
  EXPECT_EQ(spec.at("TaskTemplate").at("ContainerSpec").at("Image").as_string(), "ombrix")
      << "the rest of the definition is posted back as it was";
  auto update = swarm.engine.RequestsTo("/v1.24/services/p1/update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].Query, "version=7");

  // Nothing changed in the engine: no second update.
  ASSERT_TRUE(updater.update());
  EXPECT_EQ(swarm.Updates(), 1);
}

TEST(NetworkUpdaterTest, CurrentAttachmentsInAnotherOrderNeedNoUpdate) {
  // The three attachments the first test ends with, in another order.
  NetworkSwarm swarm(R"([{"Target":"n-ombrix","Aliases":["proxies"]},{"Target":"n-front","Aliases":["proxies"]},
                        {"Target":"n-back","Aliases":["proxies"]}])");
  NetworkUpdater updater(NewEngineClient(swarm.client), true, "", engine::log::WithoutContext());
  ASSERT_TRUE(updater.update());
  EXPECT_EQ(swarm.Updates(), 0);

  // Differs from the swarm above in a single alias, which is enough to require an update.
  NetworkSwarm other_alias(R"([{"Target":"n-ombrix","Aliases":["edge"]},{"Target":"n-front","Aliases":["proxies"]},
                              {"Target":"n-back","Aliases":["proxies"]}])");
  NetworkUpdater second(NewEngineClient(other_alias.client), true, "", engine::log::WithoutContext());
  ASSERT_TRUE(second.update());
  EXPECT_EQ(other_alias.Updates(), 1);
}

TEST(NetworkUpdaterTest, ExposureAndDefaultNetwork) {
  // Without exposure by default only "api" (enable=true) counts; the default network joins.
  NetworkSwarm swarm;
  NetworkUpdater updater(NewEngineClient(swarm.client), false, "frontier", engine::log::WithoutContext());
  ASSERT_TRUE(updater.update());
  // "shop" has no enable label and drops out, taking "front" with it.
  EXPECT_EQ(swarm.ProxyNetworks(), (std::vector<std::pair<std::string, std::string>>{
                                       {"n-back", "proxies"}, {"n-frontier", "proxies"}, {"n-ombrix", "proxies"}}));
}

TEST(NetworkUpdaterTest, AServiceWhoseNetworkCannotBeListedIsLeftOut) {
  NetworkSwarm swarm;
  NetworkUpdater updater(NewEngineClient(swarm.client), true, "", engine::log::WithoutContext());
  // Only the next listing fails. This relies on "shop" being the first service looked up, and on
  // these lookups coming before the component listing, whose failure would make the whole update
  // fail.
  swarm.engine.FailNext("/networks", 500);  // the listing of "shop"'s network "front"
  ASSERT_TRUE(updater.update());
  EXPECT_EQ(swarm.ProxyNetworks(),
            (std::vector<std::pair<std::string, std::string>>{{"n-back", "proxies"}, {"n-ombrix", "proxies"}}));
}

TEST(NetworkUpdaterTest, NoQualifyingNetworkKeepsTheCurrentOnes) {
  FakeEngine engine;
  // The engine has no networks and no exposed service, so the wanted set is empty while the
  // proxies still have "n-old". The update must succeed without posting.
  engine.AddService(R"({"ID":"p1","Version":{"Index":2},"Spec":{"Name":"proxies",
      "Labels":{"com.quorish.ombrix.component":"proxies"},"TaskTemplate":{"Networks":[{"Target":"n-old","Aliases":["proxies"]}]}}})");
  auto client = platform::docker::Client::New({.Host = engine.Host()});
  ASSERT_TRUE(client);
  NetworkUpdater updater(NewEngineClient(*client), true, "", engine::log::WithoutContext());
  ASSERT_TRUE(updater.update());
  EXPECT_TRUE(engine.RequestsTo("/v1.24/services/p1/update").empty());
}

TEST(NetworkUpdaterTest, FailuresNameWhatFailed) {
  FakeEngine engine;
  auto client = platform::docker::Client::New({.Host = engine.Host()});
  ASSERT_TRUE(client);
  NetworkUpdater updater(NewEngineClient(*client), true, "", engine::log::WithoutContext());
  // An engine without services gives a count of 0 where exactly 1 is required.
  auto none = updater.update();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "unable to find the data node service: expected 1 proxies service got 0");

  NetworkSwarm swarm;
  NetworkUpdater refused(NewEngineClient(swarm.client), true, "", engine::log::WithoutContext());
  // Listing and comparing succeed, and only the post is refused. The error must name the service
  // and keep the engine's own message.
  swarm.engine.FailNext("/services/p1/update", 500);
  auto st = refused.update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "unable to update service \"edge_proxies\": Error response from daemon: injected failure");
}

TEST(NetworkUpdaterTest, TriggersRunOnTheLoopAndAFullQueueDrops) {
  NetworkSwarm swarm;
  NetworkUpdater updater(NewEngineClient(swarm.client), true, "", engine::log::WithoutContext());
  // Far more requests than the queue holds. How many are dropped depends on how many the loop
  // takes meanwhile, so the checks below use bounds.
  for (int i = 0; i < 30; ++i) updater.UpdateNetworks();
  // Waits at most 500 x 10ms = 5s for the first post, and goes on as soon as it is seen.
  for (int i = 0; i < 500 && swarm.Updates() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Joins the loop, so no request can arrive while the counts are read.
  updater.Stop();
  EXPECT_EQ(swarm.Updates(), 1) << "later updates find nothing to change";
  // Each update lists services twice, once for the proxies and once for the labelled services,
  // which makes the limit 2 x 11 = 22.
  EXPECT_LE(swarm.engine.RequestsTo("/v1.24/services").size(), 2u * 11u) << "at most 10 waiting and 1 running";
}

}  // namespace
}  // namespace ombrix::docker::networkdiscovery

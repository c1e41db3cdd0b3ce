/*
 * Tests the API view over a real Store, using one hand-made topology that has every kind of
 * object. The fixture goes into the store, the view converts it on Get, and the tests look the
 * results up by their text keys. One service has valid annotations and the other invalid ones, so
 * both outcomes of the annotation reading are covered.
 */
#include "pkg/lunet/topology/api_view.h"

#include <gtest/gtest.h>

namespace ombrix::lunet::topology {
namespace {

using ::mesh::topology::Key;
using ::mesh::topology::ServiceTrafficTargetKey;

// Nothing here runs the topology builder, so links in both directions and the error text are
// filled in by hand and must agree with each other.
Topology apiViewFixture() {
  Topology t;
  // The first part of a key is the name and the second the namespace, so `web` reads "web@shop" as
  // text.
  const Key web{"web", "shop"}, webV2{"web-v2", "shop"}, front{"front-1", "shop"}, pod{"web-1", "shop"};
  // This key joins a service with a traffic target and becomes "web@shop:allow-front@shop".
  const ServiceTrafficTargetKey allow{web, Key{"allow-front", "shop"}};
  t.Services[web] = {.Name = "web",
                     .Namespace = "shop",
                     .Annotations = {{"mesh.ombrix.io/traffic-type", "http"},
                                     {"mesh.ombrix.io/scheme", "h2c"},
                                     {"mesh.ombrix.io/retry-attempts", "2"}},
                     .Pods = {pod},
                     .TrafficTargets = {allow},
                     .TrafficSplits = {Key{"canary", "shop"}}};
  // All three annotations hold values the mesh refuses. The traffic type and scheme are still
  // expected in the view as they stand, while "many" as a retry count must cost the service its
  // middlewares.
  t.Services[webV2] = {.Name = "web-v2",
                       .Namespace = "shop",
                       .Annotations = {{"mesh.ombrix.io/traffic-type", "sctp"},
                                       {"mesh.ombrix.io/scheme", "gopher"},
                                       {"mesh.ombrix.io/retry-attempts", "many"}},
                       .BackendOf = {Key{"canary", "shop"}},
                       .Errors = {"invalid traffic type"}};
  t.Pods[pod] = {.Name = "web-1", .Namespace = "shop", .IP = "10.0.0.7"};
  t.ServiceTrafficTargets[allow] = {.Service = web,
                                    .Name = "allow-front",
                                    .Namespace = "shop",
                                    .Sources = {{.ServiceAccount = "front", .Namespace = "shop", .Pods = {front}}},
                                    .Destination = {.ServiceAccount = "web", .Namespace = "shop", .Pods = {pod}}};
  // `front` is listed as incoming and as a source pod but has no entry in Pods, which shows that
  // the conversion doesn't need one.
  t.TrafficSplits[Key{"canary", "shop"}] = {
      .Name = "canary",
      .Namespace = "shop",
      .Service = web,
      .Backends = {{.Weight = 80, .Service = web}, {.Weight = 20, .Service = webV2}},
      .Incoming = {front}};
  return t;
}

TEST(TopologyAPIView, KeysBecomeTextsAndAnnotationsAreRead) {
  Store store;
  store.Update(apiViewFixture());
  APIView view(store);
  const auto t = view.Get();

  // ASSERT comes before at(), which would throw on a missing key and hide the reason for the
  // failure.
  ASSERT_TRUE(t.Services.contains("web@shop"));
  const auto& web = t.Services.at("web@shop");
  EXPECT_EQ(web.TrafficType, "http");
  EXPECT_EQ(web.Scheme, "h2c");
  EXPECT_EQ(web.Middlewares.size(), 1u) << "the retry annotation";
  EXPECT_EQ(web.Pods, std::vector<std::string>{"web-1@shop"});
  EXPECT_EQ(web.TrafficTargets, std::vector<std::string>{"web@shop:allow-front@shop"});
  EXPECT_EQ(web.TrafficSplits, std::vector<std::string>{"canary@shop"});

  const auto& v2 = t.Services.at("web-v2@shop");
  EXPECT_EQ(v2.TrafficType, "sctp") << "a refused traffic type is shown unchanged";
  EXPECT_EQ(v2.Scheme, "gopher") << "a refused scheme is shown unchanged";
  EXPECT_TRUE(v2.Middlewares.empty()) << "invalid middleware annotations give none";
  EXPECT_EQ(v2.BackendOf, std::vector<std::string>{"canary@shop"});
  EXPECT_EQ(v2.Errors, std::vector<std::string>{"invalid traffic type"});

  ASSERT_TRUE(t.Pods.contains("web-1@shop"));
  EXPECT_EQ(t.Pods.at("web-1@shop").Name, "web-1");

  ASSERT_TRUE(t.ServiceTrafficTargets.contains("web@shop:allow-front@shop"));
  const auto& target = t.ServiceTrafficTargets.at("web@shop:allow-front@shop");
  // The outer list has one entry for each source and the inner one holds that source's pods, hence
  // the double nesting for a single pod.
  EXPECT_EQ(target.Sources, (std::vector<std::vector<std::string>>{{"front-1@shop"}}));
  EXPECT_EQ(target.DestinationPods, std::vector<std::string>{"web-1@shop"});

  ASSERT_TRUE(t.TrafficSplits.contains("canary@shop"));
  const auto& split = t.TrafficSplits.at("canary@shop");
  EXPECT_EQ(split.Service, "web@shop");
  ASSERT_EQ(split.Backends.size(), 2u);
  // Index 1 is the second backend of the fixture, so this also checks that the order is kept.
  EXPECT_EQ(split.Backends[1].Weight, 20);
  EXPECT_EQ(split.Backends[1].Service, "web-v2@shop");
  EXPECT_EQ(split.Incoming, std::vector<std::string>{"front-1@shop"});
}

// The view is made before the update and still sees it, because it refers to the store and
// converts anew on each Get. A view that kept its first result would stay at zero services instead
// of two.
TEST(TopologyAPIView, FollowsTheStore) {
  Store store;
  APIView view(store);
  EXPECT_TRUE(view.Get().Services.empty()) << "empty before the first topology";
  store.Update(apiViewFixture());
  EXPECT_EQ(view.Get().Services.size(), 2u);
}

}  // namespace
}  // namespace ombrix::lunet::topology

/*
 * Tests the key text forms, the JSON form of a topology and the resolving of service ports. The
 * key and port tests run tables of inputs, including refused ones, and compare exact error texts,
 * so rewording a message in the parser breaks them. The JSON tests share one sample topology,
 * which is inspected member by member and then written, read and written again.
 */
#include "mesh/pkg/topology/topology.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace mesh::topology {
namespace {

// Accepted texts must also print back unchanged, which ties String to UnmarshalText. The bare "@"
// is a valid key with both halves empty; the empty text is not, as it has no separator.
TEST(TopologyKey, TextForms) {
  struct Case {
    std::string text;
    bool ok;
    Key want;
  };
  const Case cases[] = {
      {"web@shop", true, {"web", "shop"}}, {"@", true, {"", ""}}, {"web", false, {}},
      {"web@shop@eu", false, {}},          {"", false, {}},
  };
  for (const auto& c : cases) {
    Key k;
    auto st = k.UnmarshalText(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(k, c.want) << c.text;
      EXPECT_EQ(k.String(), c.text);
    } else {
      EXPECT_EQ(st.error().What(), "unable to unmarshal Key: " + c.text);
    }
  }
}

// The failures cover both levels of parsing: a wrong number of ":" parts is reported with the
// whole text, while a bad half is reported with its role and the inner Key message. In
// "web:allow@shop" the first half fails, so the second is not examined.
TEST(TopologyKey, ServiceTrafficTargetKeyTextForms) {
  ServiceTrafficTargetKey key{{"web", "shop"}, {"allow-front", "shop"}};
  EXPECT_EQ(key.String(), "web@shop:allow-front@shop");
  ServiceTrafficTargetKey back;
  ASSERT_TRUE(back.UnmarshalText(key.String()));
  EXPECT_EQ(back, key);

  struct Case {
    std::string text;
    std::string want;
  };
  const Case failures[] = {
      {"web@shop:allow",
       "unable to unmarshal ServiceTrafficTargetKey: TrafficTarget Key is invalid: "
       "unable to unmarshal Key: allow"},
      {"web:allow@shop",
       "unable to unmarshal ServiceTrafficTargetKey: Service Key is invalid: "
       "unable to unmarshal Key: web"},
      {"a@b:c@d:e@f", "unable to unmarshal ServiceTrafficTargetKey: a@b:c@d:e@f"},
      {"web@shop", "unable to unmarshal ServiceTrafficTargetKey: web@shop"},
  };
  for (const auto& c : failures) {
    ServiceTrafficTargetKey k;
    auto st = k.UnmarshalText(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_NE(st.error().What().find("unable to unmarshal"), std::string::npos);
  }
  // The key's own error stays reachable as the cause.
  ServiceTrafficTargetKey k;
  auto st = k.UnmarshalText("web@shop:allow");
  // Asserted rather than expected, because the next line dereferences the cause.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->What(), "unable to unmarshal Key: allow");
}

TEST(TopologyKey, UnmarshalJSON) {
  Key k{"keep", "me"};
  EXPECT_TRUE(k.UnmarshalJSON("\""));  // fewer than two bytes: nothing happens
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma.
  EXPECT_EQ(k, (Key{"keep", "me"}));
  ASSERT_TRUE(k.UnmarshalJSON("\"web@shop\""));
  EXPECT_EQ(k, (Key{"web", "shop"}));
  auto st = k.UnmarshalJSON("null");  // "ul" holds no "@"
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unable to unmarshal Key: ul");
}

// Nothing escapes separators when a key is printed. "we@b" in "shop" prints as "we@b@shop", which
// splits into three parts and is refused. In the second half, "w:b@shop:t@shop" has one ":" too
// many in the same way.
TEST(TopologyKey, NamesWithSeparatorsDoNotReadBack) {
  for (const Key& k : {Key{"we@b", "shop"}, Key{"web", "sh@p"}}) {
    Key back;
    EXPECT_FALSE(back.UnmarshalText(k.String())) << k.String();
  }
  ServiceTrafficTargetKey stt{{"w:b", "shop"}, {"t", "shop"}};
  ServiceTrafficTargetKey back;
  EXPECT_FALSE(back.UnmarshalText(stt.String()));
}

// The service "web" fills most fields and "api" has only its names and an error, so the two show
// how set and empty members are written. The keys used as references match the map keys, though
// the split's root service and the source pod have no record of their own.
Topology TopologySample() {
  Topology t;
  Service svc{
      .Name = "web",
      .Namespace = "shop",
      .Selector = {{"app", "web"}},
      .Annotations = {{"mesh.ombrix.io/traffic-type", "http"}},
      .Ports = {k8s::ServicePort{.Name = "http", .Protocol = "TCP", .Port = 80, .TargetPort = {false, 8080, ""}}},
      .ClusterIP = "10.0.0.5",
      .Pods = {{"web-1", "shop"}},
      .TrafficTargets = {{{"web", "shop"}, {"allow", "shop"}}},
      .BackendOf = {{"split", "shop"}}};
  t.Services[{"web", "shop"}] = svc;
  t.Services[{"api", "shop"}] = Service{.Name = "api", .Namespace = "shop", .Errors = {"boom"}};
  t.Pods[{"web-1", "shop"}] =
      Pod{.Name = "web-1",
          .Namespace = "shop",
          .ServiceAccount = "web",
          .OwnerReferences = {k8s::OwnerReference{"apps/v1", "ReplicaSet", "web-rs", "u1", true, {}}},
          .ContainerPorts = {k8s::ContainerPort{.Name = "http", .ContainerPort = 8080, .Protocol = "TCP"}},
          .IP = "10.1.0.1",
          .DestinationOf = {{{"web", "shop"}, {"allow", "shop"}}}};
  ServiceTrafficTarget tt{.Service = {"web", "shop"}, .Name = "allow", .Namespace = "shop"};
  tt.Sources = {ServiceTrafficTargetSource{"front", "shop", {{"front-1", "shop"}}}};
  tt.Destination = ServiceTrafficTargetDestination{"web", "shop", svc.Ports, {{"web-1", "shop"}}};
  // Only the typed fields of the group are filled in and its Raw is left alone, which leaves the
  // writer to assemble the published form from type, metadata and matches.
  k8s::HTTPRouteGroup group;
  group.Type = {"specs.smi-spec.io/v1alpha1", "HTTPRouteGroup"};
  group.Metadata.Name = "routes";
  group.Metadata.Namespace = "shop";
  group.Matches = {k8s::HTTPMatch{"api", {"GET"}, "/api"}};
  tt.Specs = {TrafficSpec{.HTTPRouteGroup = group, .HTTPMatches = group.Matches}};
  t.ServiceTrafficTargets[{{"web", "shop"}, {"allow", "shop"}}] = tt;
  t.TrafficSplits[{"split", "shop"}] = TrafficSplit{.Name = "split",
                                                    .Namespace = "shop",
                                                    .Service = {"root", "shop"},
                                                    .Backends = {{80, {"web", "shop"}}},
                                                    .Incoming = {{"front-1", "shop"}}};
  return t;
}

TEST(TopologyJSON, EmptyTopologyWritesFourEmptyObjects) {
  // Compared as text, so this also fixes the order of the four sections.
  EXPECT_EQ(MarshalJSON(Topology{}), R"({"services":{},"pods":{},"serviceTrafficTargets":{},"trafficSplits":{}})");
}

TEST(TopologyJSON, RecordsUseTheirKeysAndNulls) {
  auto v = ToJSON(TopologySample());
  const auto& services = v.at("services").as_object();
  // Members in ascending order of the keys' texts.
  ASSERT_EQ(services.size(), 2u);
  // The sample inserts "web" first, so finding "api" at the front shows that order comes from the
  // keys and not from insertion.
  EXPECT_EQ(services.begin()->key(), "api@shop");
  const auto& api = services.at("api@shop").as_object();
  // Empty maps must be present as null, while the empty lists checked below must be missing. The
  // calls to at would throw if a null member were left out.
  EXPECT_TRUE(api.at("selector").is_null());
  EXPECT_TRUE(api.at("annotations").is_null());
  EXPECT_FALSE(api.contains("ports"));
  EXPECT_FALSE(api.contains("pods"));
  EXPECT_EQ(api.at("errors"), json::parse(R"(["boom"])"));
  const auto& web = services.at("web@shop").as_object();
  EXPECT_EQ(web.at("clusterIp"), "10.0.0.5");
  EXPECT_TRUE(web.at("errors").is_null());
  EXPECT_EQ(web.at("pods"), json::parse(R"(["web-1@shop"])"));
  EXPECT_EQ(web.at("trafficTargets"), json::parse(R"(["web@shop:allow@shop"])"));
  // The numeric target port is written as a plain number, not as a structure with its string flag.
  EXPECT_EQ(web.at("ports"), json::parse(R"([{"name":"http","protocol":"TCP","port":80,"targetPort":8080}])"));
  const auto& tt = v.at("serviceTrafficTargets").at("web@shop:allow@shop").as_object();
  EXPECT_EQ(tt.at("service"), "web@shop");
  EXPECT_EQ(tt.at("specs").at(0).at("httpMatches"),
            json::parse(R"([{"name":"api","methods":["GET"],"pathRegex":"/api"}])"));
  EXPECT_EQ(v.at("trafficSplits").at("split@shop").at("backends"),
            json::parse(R"([{"weight":80,"service":"web@shop"}])"));
}

// Covers both directions at once: a member written but not read would vanish from the second text.
TEST(TopologyJSON, ReadsBackWhatItWrote) {
  auto text = MarshalJSON(TopologySample());
  auto back = UnmarshalJSON(text);
  ASSERT_TRUE(back) << back.error().What();
  // The text comparison is what covers the traffic targets, since ServiceTrafficTarget has no
  // equality operator. The other three maps are also compared as values below.
  EXPECT_EQ(MarshalJSON(*back), text);
  auto want = TopologySample();
  EXPECT_EQ(back->Services, want.Services);
  EXPECT_EQ(back->Pods, want.Pods);
  EXPECT_EQ(back->TrafficSplits, want.TrafficSplits);
}

// One bad key discards everything, wherever it stands: as a member name of a section, inside a
// record's list, or as half of a longer key. The messages carry no topology prefix because ReadMap
// and TopologyFromJSON pass key errors on unwrapped. In the second case null is serialized and
// loses its outer bytes, leaving "ul".
TEST(TopologyJSON, BadKeysFailTheWholePayload) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"services":{"web":{}}})", "unable to unmarshal Key: web"},
      {R"({"services":{"web@shop":{"pods":[null]}}})", "unable to unmarshal Key: ul"},
      {R"({"serviceTrafficTargets":{"a@b:c":{}}})",
       "unable to unmarshal ServiceTrafficTargetKey: TrafficTarget Key is invalid: unable to unmarshal Key: c"},
  };
  for (const auto& c : cases) {
    auto t = UnmarshalJSON(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().What(), c.want);
  }
}

TEST(TopologyResolveServicePort, NumbersAndNames) {
  // All three ports share a name, so only the protocol can tell them apart. Asking for "web" over
  // TCP has to pass over the first two entries to reach 7002.
  const std::vector<k8s::ContainerPort> pods = {
      {.Name = "web", .ContainerPort = 7000, .Protocol = "UDP"},
      {.Name = "web", .ContainerPort = 7001, .Protocol = ""},
      {.Name = "web", .ContainerPort = 7002, .Protocol = "TCP"},
  };
  struct Case {
    k8s::ServicePort port;
    int32_t want;
    bool ok;
  };
  // The first two cases are numeric and resolve although no container port has those numbers, 0
  // included. The last two differ from a real entry only in case and must stay unresolved.
  const Case cases[] = {
      {{.Protocol = "TCP", .TargetPort = {false, 8080, ""}}, 8080, true},
      {{.Protocol = "TCP", .TargetPort = {false, 0, ""}}, 0, true},
      {{.Protocol = "TCP", .TargetPort = {true, 0, "web"}}, 7002, true},
      {{.Protocol = "UDP", .TargetPort = {true, 0, "web"}}, 7000, true},
      {{.Protocol = "", .TargetPort = {true, 0, "web"}}, 7001, true},
      {{.Protocol = "tcp", .TargetPort = {true, 0, "web"}}, 0, false},
      {{.Protocol = "TCP", .TargetPort = {true, 0, "Web"}}, 0, false},
  };
  for (const auto& c : cases) {
    auto [port, ok] = ResolveServicePort(c.port, pods);
    EXPECT_EQ(port, c.want) << c.port.TargetPort.String() << " " << c.port.Protocol;
    EXPECT_EQ(ok, c.ok) << c.port.TargetPort.String() << " " << c.port.Protocol;
  }
}

}  // namespace
}  // namespace mesh::topology

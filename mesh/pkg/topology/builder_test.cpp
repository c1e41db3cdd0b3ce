/*
 * Checks whole builds against small clusters written as JSON. The fixtures decode the JSON, put
 * the objects into in-memory indexers and run a Builder over them; the tests then compare the
 * topology, the errors stored in it and the captured log lines. A test fills its fixture first and
 * builds afterwards. Two derived fixtures start with the objects that the traffic target tests and
 * the split tests share, so that each test adds only what it is about.
 */
#include "mesh/pkg/topology/builder.h"

#include <gtest/gtest.h>

#include "engine/pkg/log/logger.h"
#include "platform/json/json.h"

namespace mesh::topology {
namespace {

// Caches filled by hand, as the informers would fill them.
struct BuilderFixture {
  std::shared_ptr<kube::Indexer> services = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> endpoints = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> pods = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> targets = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> splits = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> groups = std::make_shared<kube::Indexer>();
  std::shared_ptr<kube::Indexer> routes = std::make_shared<kube::Indexer>();
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  // Must be set before Build, which hands it to the Builder.
  k8s::ResourceFilter filter;

  // The ASSERT ends only this helper, so after a decoding failure the calling test runs on without
  // the object.
  template <typename T>
  void Add(kube::Indexer& into, const std::string& text) {
    auto obj = k8s::Decode<T>(json::parse(text));
    ASSERT_TRUE(obj) << text;
    into.Add(std::make_shared<const kube::TypedObject<T>>(std::move(*obj)));
  }

  // A service with TCP ports "port:target" ("80:8080", "80:http").
  void Service(const std::string& ns, const std::string& name, std::vector<std::string> ports = {"80:8080"},
               const std::string& extra_spec = "") {
    std::string list;
    for (const auto& p : ports) {
      auto colon = p.find(':');
      std::string target = p.substr(colon + 1);
      // A target with a character other than a digit is written as a JSON string, the others as
      // numbers: "80:http" gives "targetPort":"http" and "80:8080" gives 8080. The port's own name
      // is p80 in both cases.
      bool named = target.find_first_not_of("0123456789") != std::string::npos;
      if (!list.empty()) list += ",";
      list += R"({"name":"p)" + p.substr(0, colon) + R"(","protocol":"TCP","port":)" + p.substr(0, colon) +
              R"(,"targetPort":)" + (named ? "\"" + target + "\"" : target) + "}";
    }
    Add<k8s::Service>(*services, R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns +
                                     R"("},"spec":{"clusterIP":"10.0.0.1","ports":[)" + list + "]" + extra_spec + "}}");
  }
  // Each pod gets one container with port 8080. An empty ip makes a pod without an address, and
  // labels is a JSON object given as text.
  void Pod(const std::string& ns, const std::string& name, const std::string& sa, const std::string& ip,
           const std::string& labels = "{}") {
    Add<k8s::Pod>(*pods, R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"(","labels":)" + labels +
                             R"(},"spec":{"serviceAccountName":")" + sa +
                             R"(","containers":[{"ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}]}]},)" +
                             R"("status":{"podIP":")" + ip + R"("}})");
  }
  // Ready addresses of the service's endpoints, in one subset per list.
  void Endpoints(const std::string& ns, const std::string& name, std::vector<std::vector<std::string>> subsets) {
    std::string text;
    for (const auto& s : subsets) {
      std::string addrs;
      for (const auto& pod : s) {
        if (!addrs.empty()) addrs += ",";
        // An empty pod name writes an address without targetRef. The ip can be the same for all,
        // since the builder finds pods by reference and not by address.
        addrs += pod.empty() ? R"({"ip":"10.9.9.9"})"
                             : R"({"ip":"10.9.9.9","targetRef":{"kind":"Pod","name":")" + pod + R"(","namespace":")" +
                                   ns + R"("}})";
      }
      if (!text.empty()) text += ",";
      text += R"({"addresses":[)" + addrs + "]}";
    }
    Add<k8s::Endpoints>(
        *endpoints, R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("},"subsets":[)" + text + "]}");
  }
  // The body is the JSON after the metadata; the outer closing brace is added here. Destination,
  // sources and specs therefore sit at the top level of the object.
  void Target(const std::string& ns, const std::string& name, const std::string& body) {
    Add<k8s::TrafficTarget>(*targets,
                            R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("},)" + body + "}");
  }
  // Root and backends are plain names, because the split's namespace applies to them. An empty
  // list gives a split without backends.
  void Split(const std::string& ns, const std::string& name, const std::string& root,
             std::vector<std::pair<std::string, int>> backends) {
    std::string list;
    for (const auto& [svc, weight] : backends) {
      if (!list.empty()) list += ",";
      list += R"({"service":")" + svc + R"(","weight":)" + std::to_string(weight) + "}";
    }
    Add<k8s::TrafficSplit>(*splits, R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns +
                                        R"("},"spec":{"service":")" + root + R"(","backends":[)" + list + "]}}");
  }

  // The builder's logger writes to the fixture's own sink, at debug level, so Logged can find
  // warnings and errors after the build.
  Builder Make(bool acl) const {
    Builder b({services, "", "services"}, {endpoints, "", "endpoints"}, {pods, "", "pods"},
              {splits, "split.smi-spec.io", "trafficsplits"},
              engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink, .timestamps = false}));
    // Without acl the three optional listers stay unset, even if the fixture's caches hold objects
    // for them.
    if (acl) {
      b.trafficTargetLister.emplace(targets, "access.smi-spec.io", "traffictargets");
      b.httpRouteGroupLister.emplace(groups, "specs.smi-spec.io", "httproutegroups");
      b.tcpRoutesLister.emplace(routes, "specs.smi-spec.io", "tcproutes");
    }
    return b;
  }
  Topology Build(bool acl = true) const {
    // The text after EXPECT_TRUE is evaluated only on failure, so error() is not called on a good
    // result. After a failure the test goes on with an empty topology.
    auto t = Make(acl).Build(filter);
    EXPECT_TRUE(t) << t.error().What();
    return t ? std::move(*t) : Topology{};
  }
  // Matches any part of a line. Quotes inside a message are escaped in the captured lines, so the
  // expected texts need a backslash before each quote.
  bool Logged(const std::string& part) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

const Key kWeb{"web", "shop"};

TEST(TopologyBuilder, ServicesListTheirReadyPodsOnce) {
  BuilderFixture f;
  f.filter = k8s::NewResourceFilter(k8s::IgnoreApps("lunet"));
  f.Service("shop", "web");
  f.Service("shop", "lonely");
  f.Pod("shop", "web-1", "web", "10.1.0.1");
  f.Pod("shop", "web-2", "web", "");
  // Its label matches the ignored app, so the pod must stay out although the endpoints name it.
  f.Pod("shop", "proxy", "web", "10.1.0.3", R"({"app":"lunet"})");
  // web-1 in two subsets, an address without reference, an unknown pod, an ignored pod.
  f.Endpoints("shop", "web", {{"web-1", "", "ghost"}, {"web-1", "web-2", "proxy"}});
  // The first subset gives web-1 and nothing for the other two addresses. In the second, web-1 has
  // been seen, web-2 is added and proxy is ignored, which leaves web-1 and web-2 in that order.
  auto t = f.Build();
  // Asserted before the [] lookups, which would add an empty entry for a missing key.
  ASSERT_TRUE(t.Services.contains(kWeb));
  EXPECT_EQ(t.Services[kWeb].Pods, (std::vector<Key>{{"web-1", "shop"}, {"web-2", "shop"}}));
  EXPECT_EQ(t.Services[kWeb].ClusterIP, "10.0.0.1");
  // No Endpoints object was added for lonely, so it is present without pods.
  EXPECT_TRUE(t.Services[(Key{"lonely", "shop"})].Pods.empty());
  EXPECT_FALSE(t.Pods.contains(Key{"proxy", "shop"}));
  // A pod without an IP still counts as a pod of its service.
  EXPECT_EQ(t.Pods[(Key{"web-2", "shop"})].IP, "");
  EXPECT_EQ(t.Pods[(Key{"web-1", "shop"})].ContainerPorts.at(0).ContainerPort, 8080);
}

// Account web has a pod behind the service web, while account front has no service and can appear
// only as a source. Since front-2 has no IP, front-1 is the one usable source pod.
struct TrafficTargetFixture : BuilderFixture {
  TrafficTargetFixture() {
    Service("shop", "web", {"80:8080"});
    Pod("shop", "web-1", "web", "10.1.0.1");
    Pod("shop", "front-1", "front", "10.1.0.9");
    Pod("shop", "front-2", "front", "");
    Endpoints("shop", "web", {{"web-1"}});
  }
  // The returned reference points into t, so t must outlive its use.
  const ServiceTrafficTarget& Only(const Topology& t) {
    EXPECT_EQ(t.ServiceTrafficTargets.size(), 1u);
    return t.ServiceTrafficTargets.begin()->second;
  }
};

// Follows one traffic target through the whole result. Besides its own entry, the key must appear
// in three places: TrafficTargets of the service, SourceOf of front-1 and DestinationOf of web-1.
TEST(TopologyBuilder, TrafficTargetAppliesToTheDestinationServices) {
  TrafficTargetFixture f;
  f.Add<k8s::HTTPRouteGroup>(*f.groups, R"({"metadata":{"name":"routes","namespace":"shop"},
      "matches":[{"name":"api","methods":["GET"],"pathRegex":"/api"},{"name":"all","pathRegex":"/"}]})");
  // No destination namespace: the traffic target's own.
  f.Target("shop", "allow", R"("destination":{"kind":"ServiceAccount","name":"web"},
      "sources":[{"kind":"ServiceAccount","name":"front","namespace":"shop"},{"kind":"ServiceAccount","name":"front"}],
      "specs":[{"kind":"HTTPRouteGroup","name":"routes","matches":["api","api"]}])");
  auto t = f.Build();
  ServiceTrafficTargetKey key{kWeb, {"allow", "shop"}};
  ASSERT_TRUE(t.ServiceTrafficTargets.contains(key));
  const auto& tt = t.ServiceTrafficTargets[key];
  EXPECT_TRUE(tt.Errors.empty());
  ASSERT_EQ(tt.Sources.size(), 2u);
  EXPECT_EQ(tt.Sources[0].Pods, (std::vector<Key>{{"front-1", "shop"}}));  // front-2 has no IP
  EXPECT_TRUE(tt.Sources[1].Pods.empty());                                 // no namespace: no pod
  EXPECT_EQ(tt.Destination.Namespace, "shop");
  EXPECT_EQ(tt.Destination.Pods, (std::vector<Key>{{"web-1", "shop"}}));
  // The target names no destination port, so it gets all ports of the service, here one.
  EXPECT_EQ(tt.Destination.Ports.size(), 1u);
  ASSERT_EQ(tt.Specs.size(), 1u);
  EXPECT_EQ(tt.Specs[0].HTTPMatches.size(), 2u);  // a name listed twice is taken twice
  EXPECT_EQ(t.Services[kWeb].TrafficTargets, (std::vector<ServiceTrafficTargetKey>{key}));
  EXPECT_EQ(t.Pods[(Key{"front-1", "shop"})].SourceOf, (std::vector<ServiceTrafficTargetKey>{key}));
  EXPECT_EQ(t.Pods[(Key{"web-1", "shop"})].DestinationOf, (std::vector<ServiceTrafficTargetKey>{key}));
}

// Each case holds a target body and the one error it must leave, where an empty want means no
// error. The field attached tells whether the service lists the target afterwards.
TEST(TopologyBuilder, TrafficTargetErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
    bool attached;
  };
  // The destination object is left open, so that a case can add a port before closing it.
  const std::string dest = R"("destination":{"name":"web","namespace":"shop")";
  // The fixture's service maps 80 to 8080, which is why "8080" passes and "80" fails.
  const Case cases[] = {
      {"destination port is the target port", dest + R"(,"port":"8080"})", "", true},
      {"service port is not the target port", dest + R"(,"port":"80"})",
       "unable to find destination ports on Service \"web@shop\": destination port 80 of TrafficTarget "
       "\"allow@shop\" is not exposed by the service",
       false},
      {"destination port not a number", dest + R"(,"port":"http"})",
       "unable to find destination ports on Service \"web@shop\": destination port of TrafficTarget \"allow@shop\" "
       "is not a valid port: strconv.ParseInt: parsing \"http\": invalid syntax",
       false},
      {"missing route group", dest + R"(},"specs":[{"kind":"HTTPRouteGroup","name":"nope"}])",
       "unable to build spec: unable to find HTTPRouteGroup \"nope@shop\"", false},
      {"missing match", dest + R"(},"specs":[{"kind":"HTTPRouteGroup","name":"routes","matches":["x"]}])",
       "unable to build spec: unable to find match \"x\" in HTTPRouteGroup \"routes@shop\"", false},
      {"missing tcp route", dest + R"(},"specs":[{"kind":"TCPRoute","name":"nope"}])",
       "unable to build spec: unable to find TCPRoute \"nope@shop\"", false},
      {"unknown spec", dest + R"(},"specs":[{"kind":"UDPRoute","name":"x"}])",
       "unable to build spec: unknown spec type: \"UDPRoute\"", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the log lines of earlier cases out of the Logged check.
    TrafficTargetFixture f;
    // The group holds only the match a, so the case that asks for x finds the group but not the
    // match.
    f.Add<k8s::HTTPRouteGroup>(*f.groups,
                               R"({"metadata":{"name":"routes","namespace":"shop"},"matches":[{"name":"a"}]})");
    f.Target("shop", "allow", c.body);
    auto t = f.Build();
    const auto& tt = f.Only(t);
    if (c.want.empty()) {
      EXPECT_TRUE(tt.Errors.empty()) << c.name;
      // Target port 8080 leads to the entry with service port 80.
      EXPECT_EQ(tt.Destination.Ports.at(0).Port, 80) << c.name;
    } else {
      EXPECT_EQ(tt.Errors, (std::vector<std::string>{c.want})) << c.name;
      // A spec error ends the evaluation before the destination is built, and a port error leaves
      // the ports unset, so both kinds end without ports.
      EXPECT_TRUE(tt.Destination.Ports.empty()) << c.name;
      EXPECT_TRUE(f.Logged("Error building topology for TrafficTarget \\\"allow@shop\\\"")) << c.name;
    }
    EXPECT_EQ(!t.Services[kWeb].TrafficTargets.empty(), c.attached) << c.name;
  }
}

// Pod web-1 stands behind three services, so the target allow has three candidates. The root of
// the split, web-canary, is skipped; web is only a backend of that split and keeps its target, as
// does web-admin.
TEST(TopologyBuilder, TrafficTargetPerServiceOfTheAccount) {
  TrafficTargetFixture f;
  f.Service("shop", "web-admin", {"80:8080"});
  f.Service("shop", "web-canary", {"80:8080"});
  f.Endpoints("shop", "web-admin", {{"web-1"}});
  f.Endpoints("shop", "web-canary", {{"web-1"}});
  f.Split("shop", "canary", "web-canary", {{"web", 1}});
  f.Target("shop", "allow", R"("destination":{"name":"web","namespace":"shop"})");
  f.Target("shop", "nobody", R"("destination":{"name":"ghost","namespace":"shop"})");
  auto t = f.Build();
  EXPECT_TRUE(t.ServiceTrafficTargets.contains({kWeb, {"allow", "shop"}}));
  EXPECT_TRUE(t.ServiceTrafficTargets.contains({{"web-admin", "shop"}, {"allow", "shop"}}));
  // The split root is skipped with the warning; the account without pods gives nothing.
  EXPECT_FALSE(t.ServiceTrafficTargets.contains({{"web-canary", "shop"}, {"allow", "shop"}}));
  EXPECT_EQ(t.ServiceTrafficTargets.size(), 2u);
  EXPECT_TRUE(
      f.Logged("Service \\\"web-canary@shop\\\" already has a TrafficSplit attached, TrafficTarget "
               "\\\"allow@shop\\\" will not be evaluated on this service"));
}

// The target is in the cache, but without its lister the build does not read it. The split lister
// is not optional, so the split is still stored, even with no backends.
TEST(TopologyBuilder, WithoutACListersNoTrafficTargets) {
  TrafficTargetFixture f;
  f.Target("shop", "allow", R"("destination":{"name":"web","namespace":"shop"})");
  f.Split("shop", "s", "web", {});
  auto t = f.Build(false);
  EXPECT_TRUE(t.ServiceTrafficTargets.empty());
  EXPECT_EQ(t.TrafficSplits.size(), 1u);
  EXPECT_EQ(t.Services.size(), 1u);
}

// Pods a, b and c have accounts of the same names and stand behind no service, so they serve only
// as sources. A traffic target for blue or green needs a pod of that account behind the service,
// or it would give no entry. The root needs no pods, since its incoming pods are worked out from
// its backends.
struct SplitFixture : BuilderFixture {
  SplitFixture() {
    for (const auto* name : {"root", "blue", "green"}) Service("shop", name, {"80:8080"});
    Pod("shop", "a", "a", "10.0.1.1");
    Pod("shop", "b", "b", "10.0.1.2");
    Pod("shop", "c", "c", "10.0.1.3");
    Pod("shop", "blue-1", "blue", "10.0.2.1");
    Pod("shop", "green-1", "green", "10.0.2.2");
    Endpoints("shop", "blue", {{"blue-1"}});
    Endpoints("shop", "green", {{"green-1"}});
  }
  // Sources are account names, which here equal the pod names, so allowing "a" makes pod a@shop a
  // source. Specs and port are left out, so the target cannot fail on them.
  void Allow(const std::string& name, const std::string& dest, std::vector<std::string> sources) {
    std::string list;
    for (const auto& s : sources)
      list += std::string(list.empty() ? "" : ",") + R"({"name":")" + s + R"(","namespace":"shop"})";
    Target("shop", name, R"("destination":{"name":")" + dest + R"(","namespace":"shop"},"sources":[)" + list + "]");
  }
};

// Here blue gives c, a, b, a and green gives a, c. The order and the repeat come from the first
// backend's list, and b goes because green does not allow it.
TEST(TopologyBuilder, SplitIncomingIsTheIntersectionOfItsBackends) {
  SplitFixture f;
  f.Allow("to-blue", "blue", {"c", "a", "b", "a"});
  f.Allow("to-green", "green", {"a", "c"});
  f.Split("shop", "split", "root", {{"blue", 80}, {"green", 20}});
  auto t = f.Build();
  const auto& split = t.TrafficSplits[(Key{"split", "shop"})];
  EXPECT_TRUE(split.Errors.empty());
  EXPECT_EQ(split.Backends, (std::vector<TrafficSplitBackend>{{80, {"blue", "shop"}}, {20, {"green", "shop"}}}));
  EXPECT_EQ(split.Incoming, (std::vector<Key>{{"c", "shop"}, {"a", "shop"}, {"a", "shop"}}));
  EXPECT_EQ(t.Services[(Key{"root", "shop"})].TrafficSplits, (std::vector<Key>{{"split", "shop"}}));
  EXPECT_EQ(t.Services[(Key{"blue", "shop"})].BackendOf, (std::vector<Key>{{"split", "shop"}}));
}

// The three backends of split take the three ways through the backend loop: ghost does not exist,
// narrow lacks the root's port 80, and wide passes because its extra port 81 does no harm.
TEST(TopologyBuilder, SplitBackendErrors) {
  SplitFixture f;
  f.Service("shop", "narrow", {"81:8080"});
  f.Service("shop", "wide", {"80:8080", "81:8081"});
  f.Split("shop", "split", "root", {{"ghost", 1}, {"narrow", 1}, {"wide", 1}});
  f.Split("shop", "orphan", "nothing", {{"blue", 1}});
  auto t = f.Build();
  const auto& split = t.TrafficSplits[(Key{"split", "shop"})];
  EXPECT_EQ(split.Errors,
            (std::vector<std::string>{"unable to find backend Service \"ghost@shop\"", "port 80 must be exposed"}));
  EXPECT_EQ(split.Backends, (std::vector<TrafficSplitBackend>{{1, {"wide", "shop"}}}));
  EXPECT_TRUE(f.Logged("backend \\\"narrow@shop\\\" and service \\\"root@shop\\\" ports mismatch"));
  const auto& orphan = t.TrafficSplits[(Key{"orphan", "shop"})];
  EXPECT_EQ(orphan.Errors, (std::vector<std::string>{"unable to find root Service \"nothing@shop\""}));
  EXPECT_TRUE(orphan.Backends.empty());
  // The missing root of orphan ends its evaluation before the backends are read, so blue gets no
  // link to it.
  EXPECT_TRUE(t.Services[(Key{"blue", "shop"})].BackendOf.empty());
}

// The split evaluated first keeps the root. The test only counts entries, so it does not depend on
// which of the two that is.
TEST(TopologyBuilder, SecondSplitOnARootIsDropped) {
  SplitFixture f;
  f.Split("shop", "one", "root", {{"blue", 1}});
  f.Split("shop", "two", "root", {{"green", 1}});
  auto t = f.Build();
  EXPECT_EQ(t.TrafficSplits.size(), 1u);
  EXPECT_EQ(t.Services[(Key{"root", "shop"})].TrafficSplits.size(), 1u);
  EXPECT_TRUE(f.Logged("already has a TrafficSplit attached, TrafficSplit"));
}

// Each block has its own fixture, because each needs different splits on the same three services.
TEST(TopologyBuilder, LoopsAreDetached) {
  {
    SplitFixture f;  // a split whose backend is its own root
    // The walk enters self, goes on to its backend root, finds self attached there and so meets it
    // a second time.
    f.Split("shop", "self", "root", {{"root", 1}});
    auto t = f.Build();
    const auto& split = t.TrafficSplits[(Key{"self", "shop"})];
    EXPECT_EQ(split.Errors, (std::vector<std::string>{"unable to get incoming pods: circular reference detected on "
                                                      "TrafficSplit \"self@shop\" in Service \"root@shop\""}));
    EXPECT_TRUE(t.Services[(Key{"root", "shop"})].TrafficSplits.empty());
    // Detaching changes only the TrafficSplits of the root; the links between the split and its
    // backend stay on both sides.
    EXPECT_EQ(t.Services[(Key{"root", "shop"})].BackendOf, (std::vector<Key>{{"self", "shop"}}));
    EXPECT_EQ(split.Backends.size(), 1u);
  }
  {
    SplitFixture f;  // two splits, each the other's only backend
    f.Split("shop", "x", "blue", {{"green", 1}});
    f.Split("shop", "y", "green", {{"blue", 1}});
    auto t = f.Build();
    // Both roots must be free: each split is walked while the other is still attached, so both
    // walks come back to their start and fail.
    EXPECT_TRUE(t.Services[(Key{"blue", "shop"})].TrafficSplits.empty());
    EXPECT_TRUE(t.Services[(Key{"green", "shop"})].TrafficSplits.empty());
    EXPECT_EQ(t.TrafficSplits[(Key{"x", "shop"})].Errors.size(), 1u);
    EXPECT_EQ(t.TrafficSplits[(Key{"y", "shop"})].Errors.size(), 1u);
  }
  {
    SplitFixture f;  // the same split reached through two backends is not a loop
    f.Allow("to-green", "green", {"a"});
    f.Split("shop", "inner", "blue", {{"green", 1}});
    // The branches through blue each give {a}, and the intersection of the two is {a} again.
    f.Split("shop", "outer", "root", {{"blue", 1}, {"blue", 1}});
    auto t = f.Build();
    EXPECT_TRUE(t.TrafficSplits[(Key{"outer", "shop"})].Errors.empty());
    EXPECT_EQ(t.TrafficSplits[(Key{"outer", "shop"})].Incoming, (std::vector<Key>{{"a", "shop"}}));
    EXPECT_EQ(t.Services[(Key{"root", "shop"})].TrafficSplits.size(), 1u);
  }
  {
    SplitFixture f;  // a first backend without pods hides a loop behind it
    // No traffic target applies to blue, so its list is empty and the walk ends before it reaches
    // root. With root listed first, the walk would meet hidden again and report the loop.
    f.Split("shop", "hidden", "root", {{"blue", 1}, {"root", 1}});
    auto t = f.Build();
    EXPECT_TRUE(t.TrafficSplits[(Key{"hidden", "shop"})].Errors.empty());
    // The walk ended without an error, so the split stays attached.
    EXPECT_EQ(t.Services[(Key{"root", "shop"})].TrafficSplits.size(), 1u);
  }
}

}  // namespace
}  // namespace mesh::topology

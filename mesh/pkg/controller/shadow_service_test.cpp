/*
 * Checks the port tables alone, then the shadow service manager writing through a real REST client
 * to a fake API server. One in-memory cache backs the listers of both tables and of the manager,
 * and no informer runs, so a test must put a written shadow into the cache itself before the next
 * call can see it. Table state carries over between calls within a test, which makes the order of
 * the steps part of what is checked: ports are taken, exhausted, released and taken again. The
 * helpers build services from short texts and reduce shadows to comparable strings.
 */
#include "mesh/pkg/controller/shadow_service.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"

namespace mesh::controller {
namespace {

using kube::testing::FakeAPIServer;

// A text that does not decode fails the test but still yields an empty service, so callers may
// dereference the result without a null check.
std::shared_ptr<const kube::TypedObject<k8s::Service>> ShadowTestService(const std::string& text) {
  auto svc = k8s::Decode<k8s::Service>(json::parse(text));
  EXPECT_TRUE(svc) << text;
  return std::make_shared<const kube::TypedObject<k8s::Service>>(svc ? std::move(*svc) : k8s::Service{});
}

// A service of `ns` with ports "protocol/port" and an optional traffic type.
k8s::Service ShadowTestMeshService(const std::string& ns, const std::string& name, std::vector<std::string> ports,
                                   const std::string& traffic_type = "") {
  std::string list;
  for (const auto& p : ports) {
    auto slash = p.find('/');
    if (!list.empty()) list += ",";
    // "TCP/80" becomes a port named "p80" with protocol TCP and number 80. Each entry needs its
    // slash, since both halves are cut out around it, and the part after it is pasted in as a bare
    // JSON number.
    list += R"({"name":"p)" + p.substr(slash + 1) + R"(","protocol":")" + p.substr(0, slash) + R"(","port":)" +
            p.substr(slash + 1) + "}";
  }
  // Without a traffic type the annotation is left out altogether rather than written empty, so the
  // manager falls back to its default type.
  std::string annotations =
      traffic_type.empty() ? "{}" : R"({"mesh.ombrix.io/traffic-type":")" + traffic_type + R"("})";
  return ShadowTestService(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"(","annotations":)" +
                           annotations + R"(},"spec":{"ports":[)" + list + "]}}")
      ->Value();
}

TEST(MeshPortMapping, AddFindRemove) {
  auto cache = std::make_shared<kube::Indexer>();
  // Both ends of the range count: 10000 to 10001 holds exactly two mappings, and the third Add
  // fails.
  PortMapping table("lunet", {cache, "", "services"}, 10000, 10001);
  EXPECT_EQ(*table.Add("shop", "a", 8080), 10000);
  EXPECT_EQ(*table.Add("shop", "b", 8080), 10001);
  auto full = table.Add("shop", "c", 8080);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().What(), "unable to find an available port");
  EXPECT_EQ(table.Find("shop", "b", 8080), (std::pair<int32_t, bool>{10001, true}));
  // The port is part of the key, so 8081 misses although the same service holds a mapping for
  // 8080. A miss is reported by the bool, with 0 as the port.
  EXPECT_EQ(table.Find("shop", "b", 8081), (std::pair<int32_t, bool>{0, false}));
  EXPECT_EQ(*table.Remove("shop", "a", 8080), 10000);
  EXPECT_EQ(*table.Add("shop", "c", 8080), 10000);  // the lowest free port
  // Removing a mapping that was never made is an error, not a silent success.
  auto missing = table.Remove("shop", "a", 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "unable to find port mapping for service shop/a on port 9999");
}

TEST(MeshPortMapping, LoadStateAndShadowNames) {
  auto cache = std::make_shared<kube::Indexer>();
  // The name reads back as service db in shop. Its port 5432 is restored at 10003, while the
  // target 5000 lies outside the table's range of 10000 to 10024 and leaves no entry.
  cache->Add(ShadowTestService(R"({"metadata":{"name":"lunet-db-6c756e6574-shop","namespace":"lunet",
      "labels":{"app":"lunet","type":"shadow"}},
      "spec":{"ports":[{"protocol":"TCP","port":5432,"targetPort":10003},{"protocol":"TCP","port":80,"targetPort":5000}]}})"));
  // Labelled as a shadow, but its name does not give a service: it costs one log line and no
  // mapping, and LoadState still succeeds.
  cache->Add(
      ShadowTestService(R"({"metadata":{"name":"garbage","namespace":"lunet","labels":{"app":"lunet","type":"shadow"}},
      "spec":{"ports":[{"protocol":"TCP","port":1,"targetPort":10004}]}})"));
  cache->Add(ShadowTestService(R"({"metadata":{"name":"lunet-x-6c756e6574-y","namespace":"lunet"},
      "spec":{"ports":[{"protocol":"TCP","port":1,"targetPort":10005}]}})"));  // not labelled
  PortMapping table("lunet", {cache, "", "services"}, 10000, 10024);
  auto sink = std::make_shared<engine::log::MemorySink>();
  // The sink has to be in place before LoadState, or the message about the unreadable name would
  // be missed.
  table.logger = engine::log::Logger::New({.sink = sink, .timestamps = false});
  ASSERT_TRUE(table.LoadState());
  EXPECT_EQ(table.Table(), (std::map<int32_t, servicePort>{{10003, {"shop", "db", 5432}}}));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("Unable to parse shadow service shadowSvcName \\\"garbage\\\""), std::string::npos);

  struct Case {
    std::string shadow;
    std::string ns, name;
  };
  // The second case shows that names do not always read back to what they were made from. Its
  // shadow is "lunet-web-6c756e6574-a-6c756e6574-b", and the split falls at the last separator, so
  // part of the namespace ends up in the service name.
  const Case cases[] = {
      {ShadowServiceName("lunet", "shop", "web"), "shop", "web"},
      {ShadowServiceName("lunet", "a-6c756e6574-b", "web"), "b", "web-6c756e6574-a"},  // the first group is greedy
  };
  for (const auto& c : cases) {
    auto parsed = table.parseServiceNamespaceAndName(c.shadow);
    ASSERT_TRUE(parsed) << c.shadow;
    EXPECT_EQ(*parsed, (std::pair{c.ns, c.name})) << c.shadow;
  }
  EXPECT_EQ(ShadowServiceName("lunet", "shop", "web"), "lunet-web-6c756e6574-shop");
}

TEST(MeshShadowService, ServerVersion) {
  struct Case {
    std::string major, minor;
    std::pair<int, int> want;
  };
  // One unreadable half discards the other too: "1" with "17+" gives (0, 0), not (1, 0). A sign is
  // accepted only in front of the digits, as in "+1".
  const Case cases[] = {{"1", "17", {1, 17}}, {"1", "17+", {0, 0}}, {"+1", "21", {1, 21}}, {"", "21", {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(ParseServerVersion(c.major, c.minor), c.want) << c.major << "." << c.minor;
}

// The tables are shared with the manager, so a test can look into them after a call. Members are
// destroyed in reverse order, so the fake server, declared first, outlives the manager that talks
// to it.
struct ShadowFixture {
  FakeAPIServer api;
  std::shared_ptr<kube::Indexer> cache = std::make_shared<kube::Indexer>();
  std::shared_ptr<PortMapping> tcp, udp;
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  std::unique_ptr<ShadowServiceManager> manager;

  ShadowFixture(std::string default_type = "http", int32_t max_http = 5009) {
    api.Serve(k8s::kServices);
    auto rest = kube::RESTClient::New(api.Config());
    EXPECT_TRUE(rest);
    // Two TCP ports are enough for a test to fill the table with two services.
    tcp = std::make_shared<PortMapping>("lunet", kube::Lister<k8s::Service>(cache, "", "services"), 10000, 10001);
    udp = std::make_shared<PortMapping>("lunet", kube::Lister<k8s::Service>(cache, "", "services"), 15000, 15024);
    manager = std::make_unique<ShadowServiceManager>(
        engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink, .timestamps = false}),
        kube::Lister<k8s::Service>(cache, "", "services"), "lunet", tcp, udp, std::move(default_type), 5000, max_http,
        std::make_shared<k8s::KubernetesClientset>(*rest));
  }
  // Writes the service's shadow and puts what the server stored into the cache, as the
  // informer would.
  std::shared_ptr<const k8s::Service> Sync(const k8s::Service& svc) {
    auto written = manager->CreateOrUpdate(svc);
    EXPECT_TRUE(written) << written.error().What();
    // Null stands for both a failed write and a service that needs no shadow; a test that must
    // tell them apart calls CreateOrUpdate directly. In neither case is the cache changed.
    if (!written || !*written) return nullptr;
    cache->Add(*written);
    return kube::As<k8s::Service>(*written);
  }
  // TCP port 80 targeting 5001 reads "TCP/80>5001", in the order of the shadow's ports.
  std::vector<std::string> Targets(const k8s::Service& shadow) {
    std::vector<std::string> out;
    for (const auto& p : shadow.Spec.Ports)
      out.push_back(p.Protocol + "/" + std::to_string(p.Port) + ">" + p.TargetPort.String());
    return out;
  }
};

TEST(MeshShadowService, HTTPPortsByPosition) {
  // HTTP entry points run from 5000 to 5001 here, so only positions 0 and 1 have one; 443 at
  // position 2 would need 5002.
  ShadowFixture f("http", 5001);
  auto shadow = f.Sync(ShadowTestMeshService("shop", "web", {"UDP/53", "TCP/80", "TCP/443"}));
  ASSERT_TRUE(shadow);
  // The UDP port is skipped but counts: 80 is second, 443 third and beyond the range.
  EXPECT_EQ(f.Targets(*shadow), (std::vector<std::string>{"TCP/80>5001"}));
  EXPECT_EQ(shadow->Metadata.Name, "lunet-web-6c756e6574-shop");
  EXPECT_EQ(shadow->Metadata.Labels, (std::map<std::string, std::string>{{"app", "lunet"}, {"type", "shadow"}}));
  EXPECT_EQ(shadow->Spec.Selector, (std::map<std::string, std::string>{{"component", "lunet-mesh"}}));
  EXPECT_TRUE(shadow->Spec.TopologyKeys.empty());  // the fake server reports no major and minor
  // A port beyond the range does not fail the call, so the log is where the skipped port shows.
  bool logged_range = false;
  for (const auto& l : f.sink->Lines())
    logged_range |= l.find("unable to find an available HTTP port") != std::string::npos;
  EXPECT_TRUE(logged_range);
}

TEST(MeshShadowService, TCPPortsAreMappedAndReleased) {
  ShadowFixture f("tcp");
  auto a = f.Sync(ShadowTestMeshService("shop", "a", {"TCP/8080"}));
  // Same port number, different service: the mappings are separate, and this second one fills the
  // table.
  auto b = f.Sync(ShadowTestMeshService("shop", "b", {"TCP/8080"}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.Targets(*a), (std::vector<std::string>{"TCP/8080>10000"}));
  EXPECT_EQ(f.Targets(*b), (std::vector<std::string>{"TCP/8080>10001"}));

  // A port change releases the old mapping first, so the new port may take the same one.
  auto changed = f.Sync(ShadowTestMeshService("shop", "a", {"TCP/8081"}));
  // Service b still holds 10001, so 8081 could only be placed once 8080 had given up 10000.
  ASSERT_TRUE(changed);
  EXPECT_EQ(f.Targets(*changed), (std::vector<std::string>{"TCP/8081>10000"}));
  // The changed shadow was updated in place under the same name; the first write was not a PUT.
  EXPECT_EQ(f.api.Count("PUT", "/lunet-a-6c756e6574-shop"), 1u);

  // The table is full: the third service's port is skipped, and no shadow without ports is written.
  auto c = f.manager->CreateOrUpdate(ShadowTestMeshService("shop", "c", {"TCP/8080"}));
  // Running out of ports is a success with a null object, not an error.
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, nullptr);
  EXPECT_FALSE(f.api.Get(k8s::kServices, "lunet", "lunet-c-6c756e6574-shop"));

  ASSERT_TRUE(f.manager->Delete("shop", "a"));
  EXPECT_FALSE(f.api.Get(k8s::kServices, "lunet", "lunet-a-6c756e6574-shop"));
  EXPECT_EQ(f.tcp->Find("shop", "a", 8081), (std::pair<int32_t, bool>{0, false}));
  // Stands in for the informer seeing the removal, so that the second Delete meets a cache without
  // the shadow.
  f.cache->Delete(f.cache->Get("lunet/lunet-a-6c756e6574-shop"));
  EXPECT_TRUE(f.manager->Delete("shop", "a"));  // gone already: nothing to do
}

TEST(MeshShadowService, SwitchingTrafficTypeReleasesMappings) {
  ShadowFixture f;
  auto svc = ShadowTestMeshService("shop", "db", {"TCP/5432"}, "tcp");
  auto tcp_shadow = f.Sync(svc);
  ASSERT_TRUE(tcp_shadow);
  EXPECT_EQ(f.Targets(*tcp_shadow), (std::vector<std::string>{"TCP/5432>10000"}));
  // The port number stays 5432 and only the type changes, so comparing port numbers alone would
  // leave 10000 taken in the TCP table.
  auto http_shadow = f.Sync(ShadowTestMeshService("shop", "db", {"TCP/5432"}, "http"));
  ASSERT_TRUE(http_shadow);
  EXPECT_EQ(f.Targets(*http_shadow), (std::vector<std::string>{"TCP/5432>5000"}));
  EXPECT_TRUE(f.tcp->Table().empty());
}

TEST(MeshShadowService, UnreadableTrafficType) {
  ShadowFixture f;
  // Type names are case-sensitive, and an unknown one is an error instead of falling back to the
  // default "http".
  auto result = f.manager->CreateOrUpdate(ShadowTestMeshService("shop", "x", {"TCP/1"}, "HTTP"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().What(),
            "unable to get shadow service ports for service shop/x: unable to get service traffic-type: unsupported "
            "traffic type \"mesh.ombrix.io/traffic-type\": \"HTTP\"");
}

}  // namespace
}  // namespace mesh::controller

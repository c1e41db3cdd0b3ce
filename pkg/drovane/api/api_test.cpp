/*
 * Sends requests through the router that NewClusterAPIBuilder makes, with the engine API as its
 * fall-through, and compares status, body and headers. clusterAPIFixture joins a fixed node list,
 * a mesh topology and a configuration, and the expected counts, names and orders follow from that
 * data, so a change to it shifts many cases at once. The last tests skip the router and call
 * pagination, search and error extraction directly.
 */
#include "pkg/drovane/api/api.h"

#include <gtest/gtest.h>

#include "engine/pkg/api/api.h"
#include "engine/pkg/api/api_testing.h"
#include "pkg/drovane/api/criterion/criterion.h"
#include "pkg/drovane/api/ingress/ingress.h"
#include "platform/json/json.h"

namespace ombrix::drovane::api {
namespace {

using ::engine::api::testing::Serve;

// Returns a copy of a topology that a test can set freely through the public field.
class clusterFixtureTopology final : public mesh::TopologyGetter {
 public:
  mesh::Topology Get() const override { return topology; }
  mesh::Topology topology;
};

// Four nodes, of which one is DOWN and one UNKNOWN. Both count as errors, hence "total":4 and
// "errors":2 in the overview and two entries in the node errors, which name a node by its IP. The
// role filter takes "ingress", "mesh" or "controller" in any case, but not "proxy", although that
// word occurs in three of the roles.
info::Info clusterFixtureInfo() {
  info::Info i;
  i.Platform = "Kubernetes";
  i.Nodes = {
      info::Node{.ID = "c1",
                 .Name = "controller-1",
                 .Status = "READY",
                 .Role = "Controller",
                 .IP = "10.0.1.1",
                 .IsLeader = true},
      info::Node{.ID = "i1", .Name = "ingress-1", .Status = "READY", .Role = "Proxy / Ingress", .IP = "10.0.2.1"},
      info::Node{.ID = "i2", .Name = "ingress-2", .Status = "DOWN", .Role = "Proxy / Ingress", .IP = "10.0.2.2"},
      info::Node{.ID = "m1", .Name = "mesh-1", .Status = "UNKNOWN", .Role = "Proxy / Mesh", .IP = "10.0.3.1"},
  };
  return i;
}

// Keys have the form "name@namespace", and a traffic target's key puts the service's key before
// its own: "svc@ns:tt@ns". The service "svc" is split between "svc-v1" and "svc-v2"; the latter
// has no entry in Services, yet the answer must still list it as a backend.
mesh::Topology clusterFixtureMesh() {
  mesh::Topology t;
  t.Pods["p1@ns"] = {"p1", "ns"};
  t.Pods["p2@ns"] = {"p2", "ns"};
  t.Pods["own@ns"] = {"own", "ns"};
  mesh::Service s{.Name = "svc", .Namespace = "ns", .TrafficType = "http"};
  s.Pods = {"own@ns"};
  s.TrafficSplits = {"split@ns"};
  s.TrafficTargets = {"svc@ns:tt@ns"};
  t.Services["svc@ns"] = s;
  // Has no traffic type, so its answer shows the mesh's default mode, "tcp".
  mesh::Service s1{.Name = "svc-v1", .Namespace = "ns"};
  s1.BackendOf = {"split@ns"};
  s1.Errors = {"port 80 is <taken>"};
  t.Services["svc-v1@ns"] = s1;
  t.Services["alpha@other"] = mesh::Service{.Name = "alpha", .Namespace = "other", .TrafficType = "tcp"};
  // "p1@ns" is listed twice among the incoming pods so that the tests can tell whether repeats are
  // dropped: p1, p1, p2 must be answered as p1, p2.
  t.TrafficSplits["split@ns"] = mesh::TrafficSplit{.Name = "split",
                                                   .Namespace = "ns",
                                                   .Service = "svc@ns",
                                                   .Backends = {{80, "svc-v1@ns"}, {20, "svc-v2@ns"}},
                                                   .Incoming = {"p1@ns", "p1@ns", "p2@ns"}};
  // "p1@ns" is in both sources, which gives the ACL test a repeat across sources as well. The
  // error makes the one ACL entry count as faulty in the mesh overview.
  t.ServiceTrafficTargets["svc@ns:tt@ns"] = mesh::ServiceTrafficTarget{
      .Sources = {{"p1@ns"}, {"p1@ns", "p2@ns"}}, .DestinationPods = {"own@ns"}, .Errors = {"no source"}};
  return t;
}

// Members are destroyed in reverse order, so `router`, declared last, goes before the store and
// topology whose addresses it was given. Keep it last when adding members.
struct clusterAPIFixture {
  explicit clusterAPIFixture(bool withMesh, bool acl = false) {
    store.Update(clusterFixtureInfo());
    topology.topology = clusterFixtureMesh();
    config.Configuration.API.emplace();
    // The topology is filled in either way, so the 400 answers of the cases without mesh come from
    // the absent Mesh section and not from missing data.
    if (withMesh) {
      config.Mesh.emplace();
      config.Mesh->DefaultMode = "tcp";
      config.Mesh->ACL = acl;
      // The mesh reports to StatsD while the proxy's own metrics below use Prometheus. The
      // overview must say "StatsD", which shows that it reads the mesh's section; its "Zipkin"
      // comes from the general tracing settings.
      config.Mesh->Metrics.emplace().StatsD.emplace();
    }
    config.Configuration.Tracing.emplace().Zipkin.emplace();
    config.Configuration.Metrics.emplace().Prometheus.emplace();
    auto rt = ::engine::api::testing::FixtureRuntime();
    // The engine API is built from the same runtime configuration as the cluster router, so a
    // request that falls through is answered from the same routers and services.
    auto engine = ::engine::api::NewBuilder(config.Configuration)(rt);
    router = NewClusterAPIBuilder(&topology)(config, rt, &store, engine);
  }
  info::Store store;
  clusterFixtureTopology topology;
  config::static_::Config config;
  platform::http::HandlerPtr router;
};

// With `contains` unset the body must match in full, so an empty `body` demands an empty answer
// rather than skipping the check. Likewise an empty `nextPage` or `location` demands that the
// header is absent or empty.
struct clusterRouteCase {
  std::string name;
  bool mesh;
  std::string method;
  std::string target;
  int code;
  std::string body;
  bool contains = false;
  std::string nextPage = "";
  std::string location = "";
};

class ClusterAPIRoutes : public ::testing::TestWithParam<clusterRouteCase> {};

TEST_P(ClusterAPIRoutes, Answers) {
  const auto& tc = GetParam();
  // Each case gets its own fixture, so no case can see state left by another.
  clusterAPIFixture f(tc.mesh);
  auto got = Serve(*f.router, tc.method, tc.target);
  EXPECT_EQ(got.code, tc.code) << got.body;
  if (tc.contains) {
    EXPECT_NE(got.body.find(tc.body), std::string::npos) << got.body;
  } else {
    EXPECT_EQ(got.body, tc.body);
  }
  EXPECT_EQ(got.header.Get("X-Next-Page"), tc.nextPage);
  EXPECT_EQ(got.header.Get("Location"), tc.location);
}

// In name order the three services are alpha, svc and svc-v1, so page 2 at one per page is svc and
// the next page is 3. A next page of "1" marks the last page. The search "NAME" finds alpha
// although none of its values holds that text, so it also looks at the JSON keys and ignores case.
// Page 9 lies past the end and is a 400. A service id needs exactly one "@": "svc" and "a@b@c" are
// 400, whereas the well-formed "nope@ns" is 404.
INSTANTIATE_TEST_SUITE_P(
    ClusterAPI, ClusterAPIRoutes,
    ::testing::Values(
        clusterRouteCase{
            "overview", true, "GET", "/api/cluster/overview", 200,
            "{\"nodes\":{\"total\":4,\"warnings\":0,\"errors\":2},\"platform\":\"Kubernetes\",\"mesh\":true}\n"},
        clusterRouteCase{"overview_without_mesh", false, "GET", "/api/cluster/overview", 200,
                         "{\"nodes\":{\"total\":4,\"warnings\":0,\"errors\":2},\"platform\":\"Kubernetes\"}\n"},
        clusterRouteCase{"nodes_by_role_any_case", false, "GET", "/api/cluster/nodes?role=INGRESS", 200,
                         "\"name\":\"ingress-1\"", true},
        clusterRouteCase{"nodes_bad_role", false, "GET", "/api/cluster/nodes?role=proxy", 400,
                         "invalid role filter \"proxy\"\n"},
        clusterRouteCase{"nodes_empty_role", false, "GET", "/api/cluster/nodes?role=", 400,
                         "invalid role filter \"\"\n"},
        clusterRouteCase{"node_errors", false, "GET", "/api/cluster/errors", 200,
                         "[{\"status\":\"error\",\"type\":\"Proxy / Ingress\",\"name\":\"10.0.2.2\",\"message\":\"node "
                         "status: DOWN\"},{\"status\":\"error\",\"type\":\"Proxy / Mesh\",\"name\":\"10.0.3.1\","
                         "\"message\":\"node status: UNKNOWN\"}]\n"},
        clusterRouteCase{"version", false, "GET", "/api/version", 200,
                         "{\"Version\":\"dev\",\"Codename\":\"lumen\"}\n"},
        clusterRouteCase{"post_falls_through", false, "POST", "/api/cluster/nodes", 404, "404 page not found\n"},
        clusterRouteCase{"engine_route_falls_through", false, "GET", "/api/http/routers/Whoami@docker", 404,
                         "{\"message\":\"router not found: Whoami@docker\"}\n"},
        clusterRouteCase{"ingress_redirect", false, "GET", "/api/ingress/overview?x=1", 301, "", false, "",
                         "/api/overview"},
        clusterRouteCase{"ingress_two_segments_fall_through", false, "GET", "/api/ingress/http/routers", 404,
                         "404 page not found\n"},
        clusterRouteCase{"configuration_errors", false, "GET", "/api/errors", 200,
                         "[{\"status\":\"error\",\"protocol\":\"HTTP\",\"type\":\"router\",\"name\":\"bad@file\","
                         "\"message\":\"the service \\\"nothing@file\\\" does not exist\"},{\"status\":\"error\","
                         "\"protocol\":\"HTTP\",\"type\":\"router\",\"name\":\"bad@file\",\"message\":\"a second "
                         "\\u003cproblem\\u003e \\u0026 more\"},{\"status\":\"warning\",\"protocol\":\"HTTP\",\"type\":"
                         "\"router\",\"name\":\"warn@file\",\"message\":\"a \\u003cwarning\\u003e\"}]\n"},
        clusterRouteCase{"mesh_services_without_mesh", false, "GET", "/api/mesh/services", 400, "Bad Request\n"},
        clusterRouteCase{"mesh_overview_without_mesh", false, "GET", "/api/mesh/overview", 400, ""},
        clusterRouteCase{"mesh_errors_without_mesh", false, "GET", "/api/mesh/errors", 400, ""},
        clusterRouteCase{"mesh_service_without_mesh", false, "GET", "/api/mesh/services/svc@ns", 400, ""},
        clusterRouteCase{"mesh_overview", true, "GET", "/api/mesh/overview", 200,
                         "{\"service\":{\"total\":3,\"warnings\":0,\"errors\":1},\"acl\":{\"total\":1,\"warnings\":0,"
                         "\"errors\":1},\"trafficSplit\":{\"total\":1,\"warnings\":0,\"errors\":0},\"features\":{"
                         "\"tracing\":\"Zipkin\",\"metrics\":\"StatsD\"}}\n"},
        clusterRouteCase{"mesh_errors", true, "GET", "/api/mesh/errors", 200,
                         "[{\"status\":\"error\",\"type\":\"Service\",\"name\":\"svc-v1@ns\",\"message\":\"port 80 is "
                         "\\u003ctaken\\u003e\"},{\"status\":\"error\",\"type\":\"TrafficTarget\",\"name\":"
                         "\"svc@ns:tt@ns\",\"message\":\"no source\"}]\n"},
        clusterRouteCase{"mesh_services_sorted", true, "GET", "/api/mesh/services?per_page=1&page=2", 200,
                         "[{\"name\":\"svc\",\"namespace\":\"ns\",\"scheme\":\"http\",\"trafficType\":\"http\","
                         "\"middlewares\":[],\"errors\":[]}]\n",
                         false, "3"},
        clusterRouteCase{"mesh_services_search_keys", true, "GET", "/api/mesh/services?search=NAME", 200,
                         "\"name\":\"alpha\"", true, "1"},
        clusterRouteCase{"mesh_services_default_mode", true, "GET", "/api/mesh/services?search=svc-v1", 200,
                         "[{\"name\":\"svc-v1\",\"namespace\":\"ns\",\"trafficType\":\"tcp\",\"middlewares\":[],"
                         "\"errors\":[\"port 80 is \\u003ctaken\\u003e\"]}]\n",
                         false, "1"},
        clusterRouteCase{"mesh_services_bad_page", true, "GET", "/api/mesh/services?page=9", 400, "Bad Request\n"},
        clusterRouteCase{"mesh_service_two_ats", true, "GET", "/api/mesh/services/a@b@c", 400, ""},
        clusterRouteCase{"mesh_service_no_at", true, "GET", "/api/mesh/services/svc", 400, ""},
        clusterRouteCase{"mesh_service_unknown", true, "GET", "/api/mesh/services/nope@ns", 404, ""},
        clusterRouteCase{
            "mesh_service_connections", true, "GET", "/api/mesh/services/svc@ns", 200,
            "\"incoming\":[{\"kind\":\"Pod\",\"name\":\"p1\",\"namespace\":\"ns\"},{\"kind\":\"Pod\","
            "\"name\":\"p2\",\"namespace\":\"ns\"}],\"outgoing\":[{\"kind\":\"TrafficSplit\",\"name\":"
            "\"split\",\"namespace\":\"ns\",\"service\":\"svc\",\"backends\":[{\"weight\":80,\"service\":"
            "\"svc-v1\"},{\"weight\":20,\"service\":\"svc-v2\"}],\"errors\":[]},{\"kind\":\"Pod\",\"name\":"
            "\"own\",\"namespace\":\"ns\"}]}\n",
            true},
        clusterRouteCase{"mesh_backend_lists_split_incoming", true, "GET", "/api/mesh/services/svc-v1@ns", 200,
                         "\"incoming\":[{\"kind\":\"TrafficSplit\",\"name\":\"split\"", true}),
    [](const auto& info) { return info.param.name; });

// Checks how several role filters combine and what an empty node list gives.
TEST(ClusterAPI, NodeRoleFilters) {
  clusterAPIFixture f(false);
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"role=mesh&role=controller", {"controller-1", "mesh-1"}},
      {"role=mesh&role=mesh", {"mesh-1", "mesh-1"}},
      {"role=ingress", {"ingress-1", "ingress-2"}},
  };
  for (const auto& c : cases) {
    auto got = Serve(*f.router, "GET", "/api/cluster/nodes?" + c.query);
    ASSERT_EQ(got.code, 200) << c.query;
    std::vector<std::string> names;
    auto doc = boost::json::parse(got.body);
    for (const auto& n : doc.as_array()) names.emplace_back(n.as_object().at("name").as_string());
    EXPECT_EQ(names, c.names) << c.query;
  }
  // The router stays the same, so the new content shows that nodes are read from the store per
  // request. With no nodes the list is "null", with or without a filter, while the error list is
  // "[]"; clients see that difference.
  f.store.Update(info::Info{});
  EXPECT_EQ(Serve(*f.router, "GET", "/api/cluster/nodes").body, "null\n");
  EXPECT_EQ(Serve(*f.router, "GET", "/api/cluster/errors").body, "[]\n");
  EXPECT_EQ(Serve(*f.router, "GET", "/api/cluster/nodes?role=mesh").body, "null\n");
}

// With ACL on, incoming connections also come from the sources of the traffic targets.
TEST(ClusterAPI, MeshConnectionsWithACL) {
  clusterAPIFixture f(true, /*acl=*/true);
  auto got = Serve(*f.router, "GET", "/api/mesh/services/svc@ns");
  ASSERT_EQ(got.code, 200);
  auto doc = boost::json::parse(got.body).as_object();
  // p1 is the source of two traffic targets' sources and the split's pods: listed once.
  EXPECT_EQ(doc.at("incoming").as_array().size(), 2u) << got.body;
  // S's own pods only as destination pods of its traffic targets.
  const auto& outgoing = doc.at("outgoing").as_array();
  // The size check stops the test before index 1 is read. The traffic split takes the first place,
  // so the pod is second.
  ASSERT_EQ(outgoing.size(), 2u);
  EXPECT_EQ(outgoing[1].as_object().at("name").as_string(), "own");
}

// Covers the page arithmetic and its error texts. A page holds 100 items by default, so page 3 of
// 250 starts at 200, and its end is cut from 300 to 250. `next` is 1 when no page follows. An
// empty list still has a valid page 1, with the range 0 to 0, but no page 2. An empty "per_page="
// means the default, and 2147483648 is one more than the largest signed 32-bit value.
TEST(ClusterAPI, Paginate) {
  struct Case {
    std::int64_t total;
    std::string query;
    std::int64_t start, end, next;
    std::string error;
  } cases[] = {
      {0, "", 0, 0, 1, ""},
      {0, "page=2", 0, 0, 0, "page 2, does not exists"},
      {250, "", 0, 100, 2, ""},
      {250, "page=3", 200, 250, 1, ""},
      {250, "page=4", 0, 0, 0, "page 4, does not exists"},
      {5, "per_page=1", 0, 1, 2, ""},
      {5, "per_page=0", 0, 0, 0, "negative or zero per page"},
      {5, "per_page=-3", 0, 0, 0, "negative or zero per page"},
      {5, "page=0", 0, 0, 0, "negative page"},
      {5, "per_page=abc", 0, 0, 0, "invalid per_page \"abc\": not an integer"},
      {5, "per_page=2147483648", 0, 0, 0, "invalid per_page \"2147483648\": out of the 32-bit range"},
      {5, "per_page=", 0, 5, 1, ""},
  };
  for (const auto& c : cases) {
    auto req = ::engine::api::testing::Request("GET", "/x?" + c.query);
    auto got = criterion::Paginate(req, c.total);
    // A case with an error text expects no page at all, so its three numbers are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().What(), c.error) << c.query;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got) << c.query << ": " << got.error().What();
    EXPECT_EQ(got->start, c.start) << c.query;
    EXPECT_EQ(got->end, c.end) << c.query;
    EXPECT_EQ(got->next, c.next) << c.query;
  }
  // An empty search matches everything, and case is ignored on both sides.
  EXPECT_TRUE(criterion::Search("").Contains("anything"));
  EXPECT_TRUE(criterion::Search("HoSt").Contains("a HOST b"));
  EXPECT_FALSE(criterion::Search("x").Contains("abc"));
}

// Names decide the order first: the UDP service "a@file" is added last but must come first. Each
// entry holds one message, which gives three errors.
TEST(ClusterAPI, ConfigurationErrorsStatusesAndOrder) {
  auto rt = std::make_shared<::engine::config::runtime::Configuration>();
  auto router = std::make_shared<::engine::config::runtime::RouterInfo>();
  router->Err = {"one"};
  // The reported status follows this field and not the presence of messages: "enabled" becomes
  // "success" even with an error text, "warning" stays as it is, and "disabled" becomes "error".
  router->Status = "enabled";
  rt->Routers["same@file"] = router;
  auto service = std::make_shared<::engine::config::runtime::ServiceInfo>();
  service->Err = {"two"};
  service->Status = "warning";
  rt->Services["same@file"] = service;
  auto udp = std::make_shared<::engine::config::runtime::UDPServiceInfo>();
  udp->Err = {"three"};
  udp->Status = "disabled";
  rt->UDPServices["a@file"] = udp;
  auto errors = ingress::extractIngressErrors(*rt);
  // Asserted rather than expected, because the lines below index up to 2.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].Name, "a@file");
  EXPECT_EQ(errors[0].Protocol, "UDP");
  EXPECT_EQ(errors[0].Status, "error");
  EXPECT_EQ(errors[1].Type, "router");  // the router of the same name comes first
  EXPECT_EQ(errors[1].Status, "success");
  EXPECT_EQ(errors[2].Type, "service");
  EXPECT_EQ(errors[2].Status, "warning");
}

}  // namespace
}  // namespace ombrix::drovane::api

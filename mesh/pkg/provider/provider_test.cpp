/*
 * Feeds hand-made topologies to the provider and checks three outputs: the returned configuration,
 * the errors left in the topology, and the captured log lines. A test first fills a fixture with
 * services, then adds the traffic targets and splits that refer to them, and sets port tables or
 * limits. Build() then hands the current state to a new provider. The topology is passed by
 * reference and kept between builds, so a second Build() sees the earlier objects plus whatever
 * was added since, and earlier errors stay in their lists. The cases run from the default mode
 * through ACL mode to splits, with router priorities worked out as exact numbers.
 */
#include "mesh/pkg/provider/provider.h"

#include <gtest/gtest.h>

namespace mesh::provider {
namespace {

using topology::Key;

// A port table fixed by the test: "ns/name/port" to mesh port.
class ProviderTestPorts final : public PortFinder {
 public:
  explicit ProviderTestPorts(std::map<std::string, int32_t> table) : table_(std::move(table)) {}
  // A port missing from the table gives {0, false}. Tests leave a port out on purpose to provoke
  // the "port not found" error, as with shop/db/5433.
  std::pair<int32_t, bool> Find(const std::string& ns, const std::string& name, int32_t port) const override {
    // The key puts the namespace first, so Find("shop", "db", 5432) looks up "shop/db/5432". The
    // tables filled by the tests must use the same layout or the port counts as unassigned.
    auto it = table_.find(ns + "/" + name + "/" + std::to_string(port));
    if (it == table_.end()) return {0, false};
    return {it->second, true};
  }

 private:
  std::map<std::string, int32_t> table_;
};

// The name is derived from the port, so port 81 is called "p81", and the log check for an
// unresolved target port relies on that. The target is numeric here; tests that need a named one
// overwrite TargetPort afterwards with {true, 0, "web"}.
k8s::ServicePort ProviderTestPort(int32_t port, int32_t target, std::string protocol = "TCP") {
  return k8s::ServicePort{.Name = "p" + std::to_string(port),
                          .Protocol = std::move(protocol),
                          .Port = port,
                          .TargetPort = {false, target, ""}};
}

// Holds the inputs of one build together with the log sink. The sink is shared with the logger,
// which is how a test can still read the lines after the provider is gone.
struct ProviderFixture {
  topology::Topology t;
  std::shared_ptr<engine::log::MemorySink> sink = std::make_shared<engine::log::MemorySink>();
  std::map<std::string, int32_t> tcp, udp;
  // Both bounds count, so this range has room for ten HTTP ports per service, the first on
  // "http-5000". Tests for running out of entry points lower MaxHTTPPort before calling Build().
  Config config{.MinHTTPPort = 5000, .MaxHTTPPort = 5009, .ACL = false, .DefaultTrafficType = "http"};

  // Adds a service and one pod per address. Calling it again for the same name replaces the whole
  // service, including its links to targets and splits, so it has to come before Target() and
  // Split().
  topology::Service& Service(const std::string& ns, const std::string& name, std::vector<k8s::ServicePort> ports,
                             std::vector<std::string> pod_ips = {},
                             std::map<std::string, std::string> annotations = {}) {
    // Key takes the name first and the namespace second, the reverse of this helper's parameters.
    // Swapping them compiles, since both are strings, and files the service under the wrong key.
    auto& svc = t.Services[Key{name, ns}];
    svc = topology::Service{.Name = name,
                            .Namespace = ns,
                            .Annotations = std::move(annotations),
                            .Ports = std::move(ports),
                            .ClusterIP = "10.0.0.5"};
    for (std::size_t i = 0; i < pod_ips.size(); ++i) {
      // Pods are numbered from 0 in the order of pod_ips, so service "web" in "shop" gets "web-0"
      // first. The expected log text names that pod, and server lists are checked in this order.
      Key pod{name + "-" + std::to_string(i), ns};
      // Each pod gets a container port "web" on 7000. A service port whose target is the name
      // "web" therefore resolves to 7000, while a name such as "admin" finds nothing.
      t.Pods[pod] = topology::Pod{.Name = pod.Name,
                                  .Namespace = ns,
                                  .ServiceAccount = name,
                                  .ContainerPorts = {{.Name = "web", .ContainerPort = 7000, .Protocol = "TCP"}},
                                  .IP = pod_ips[i]};
      svc.Pods.push_back(pod);
    }
    return svc;
  }
  // Adds a pod that belongs to no service. It serves as a traffic source, and its address is what
  // the allow lists are expected to contain.
  void Client(const std::string& ns, const std::string& name, const std::string& ip) {
    t.Pods[Key{name, ns}] = topology::Pod{.Name = name, .Namespace = ns, .IP = ip};
  }
  // A traffic target from the pods `sources` to every port (or `ports`) of the service.
  topology::ServiceTrafficTarget& Target(const Key& svc_key, const std::string& name, std::vector<Key> sources,
                                         std::optional<std::vector<k8s::ServicePort>> ports = {}) {
    // at() throws if the service is absent, so Service() must have run for this key.
    auto& svc = t.Services.at(svc_key);
    topology::ServiceTrafficTargetKey key{svc_key, {name, svc_key.Namespace}};
    auto& tt = t.ServiceTrafficTargets[key];
    tt = topology::ServiceTrafficTarget{.Service = svc_key, .Name = name, .Namespace = svc_key.Namespace};
    // Sources are pod keys, not addresses. The address reaches the allow list through the pod's
    // entry in the topology, so the test has to add the client pod as well.
    tt.Sources = {topology::ServiceTrafficTargetSource{
        .ServiceAccount = "client", .Namespace = svc_key.Namespace, .Pods = std::move(sources)}};
    // Ports and pods are copied at this moment. Later changes to the service do not reach the
    // target, so a test adjusts the service first.
    tt.Destination = topology::ServiceTrafficTargetDestination{.ServiceAccount = svc_key.Name,
                                                               .Namespace = svc_key.Namespace,
                                                               .Ports = ports.value_or(svc.Ports),
                                                               .Pods = svc.Pods};
    // The link from the service back to its target is kept by hand here, as are those for splits
    // below. Specs stay empty, and a test that needs route rules sets them through the returned
    // reference.
    svc.TrafficTargets.push_back(key);
    return tt;
  }
  topology::TrafficSplit& Split(const Key& root, const std::string& name, std::vector<std::pair<Key, int64_t>> backends,
                                std::vector<Key> incoming = {}) {
    Key key{name, root.Namespace};
    auto& split = t.TrafficSplits[key];
    split = topology::TrafficSplit{
        .Name = name, .Namespace = root.Namespace, .Service = root, .Incoming = std::move(incoming)};
    // The pairs come as backend then weight but are stored weight first. A backend that exists
    // also learns that it is one, which is what leads to indirect routers in ACL mode. A missing
    // one, such as "ghost", stays in the list without a link, so its lookup can be tested.
    for (const auto& [b, w] : backends) {
      split.Backends.push_back({w, b});
      if (auto it = t.Services.find(b); it != t.Services.end()) it->second.BackendOf.push_back(key);
    }
    t.Services.at(root).TrafficSplits.push_back(key);
    return split;
  }

  std::vector<std::string> proxies;
  // Makes a new provider from the current fields, so settings and port tables can change between
  // two calls. The topology is not reset: building twice with the same problem records its message
  // twice.
  dynamic::Configuration Build() {
    // The debug level keeps low-level messages in the sink, so Logged() can find them whatever
    // their severity.
    Provider p(config, std::make_shared<ProviderTestPorts>(tcp), std::make_shared<ProviderTestPorts>(udp),
               annotations::BuildMiddlewares,
               engine::log::Logger::New({.level = engine::log::Level::kDebug, .sink = sink, .timestamps = false}));
    return p.BuildConfig(t, proxies);
  }
  // Matches a part of a line, not the whole. Quotes inside a message appear escaped in the
  // captured line, so expected parts spell each one as a backslash followed by a quote.
  bool Logged(const std::string& part) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

dynamic::Router ProviderTestRouter(std::string ep, std::string service, std::string rule, int64_t priority,
                                   std::vector<std::string> mws = {}) {
  return dynamic::Router{.EntryPoints = {std::move(ep)},
                         .Middlewares = std::move(mws),
                         .Service = std::move(service),
                         .Rule = std::move(rule),
                         .Priority = priority};
}

// The rule for "whoami" in "default": its mesh host name or the cluster address the fixture gives
// its services. It holds one "||" and no "&&", so it adds 1 to a router's priority.
const std::string kWhoamiRule = "Host(`whoami.default.lunet`) || Host(`10.0.0.5`)";

TEST(MeshProvider, EmptyTopologyGivesTheBaseConfiguration) {
  ProviderFixture f;
  auto cfg = f.Build();
  // The full configuration is compared, so a router, service or middleware added to the base set
  // fails this test until it is listed here too.
  dynamic::Configuration want;
  want.HTTP.emplace();
  want.HTTP->Routers["readiness"] =
      dynamic::Router{.EntryPoints = {"readiness"}, .Service = "readiness", .Rule = "Path(`/ping`)"};
  dynamic::ServersLoadBalancer readiness;
  readiness.Servers = {dynamic::Server{.URL = "http://127.0.0.1:8080"}};
  readiness.PassHostHeader = true;
  want.HTTP->Services["readiness"] = dynamic::Service{.LoadBalancer = readiness};
  want.HTTP->Services["block-all-service"] = dynamic::Service{.LoadBalancer = dynamic::ServersLoadBalancer{}};
  dynamic::Middleware block;
  // This is the broadcast address, which no client connects from, so a list holding it alone
  // admits nobody.
  block.IPWhiteList.emplace().SourceRange = {"255.255.255.255"};
  want.HTTP->Middlewares["block-all-middleware"] = block;
  want.TCP.emplace();
  want.TCP->Routers = decltype(want.TCP->Routers)::Empty();
  want.TCP->Services = decltype(want.TCP->Services)::Empty();
  want.UDP.emplace();
  want.UDP->Routers = decltype(want.UDP->Routers)::Empty();
  want.UDP->Services = decltype(want.UDP->Services)::Empty();
  EXPECT_EQ(cfg, want);
}

TEST(MeshProvider, DefaultModeHTTPService) {
  ProviderFixture f;
  // One IPv4 and one IPv6 pod, to show that the latter is bracketed in the URL; without brackets
  // the port could not be told from the address. The scheme annotation replaces "http" in both
  // URLs.
  f.Service("default", "whoami", {ProviderTestPort(80, 8080)}, {"10.1.0.1", "fd00::1"},
            {{"mesh.ombrix.io/retry-attempts", "2"}, {"mesh.ombrix.io/scheme", "h2c"}});
  auto cfg = f.Build();
  const auto& http = *cfg.HTTP;
  // The priority is 1000 × 1 for a plain service router plus 1 for the single "||" of the rule.
  EXPECT_EQ(http.Routers.at("default-whoami-80"),
            ProviderTestRouter("http-5000", "default-whoami-80", kWhoamiRule, 1001, {"default-whoami-retry"}));
  const auto& lb = *http.Services.at("default-whoami-80")->LoadBalancer;
  EXPECT_EQ(lb.PassHostHeader, std::optional<bool>(true));
  ASSERT_EQ(lb.Servers.size(), 2u);
  EXPECT_EQ(lb.Servers[0].URL, "h2c://10.1.0.1:8080");
  EXPECT_EQ(lb.Servers[1].URL, "h2c://[fd00::1]:8080");
  EXPECT_EQ(http.Middlewares.at("default-whoami-retry")->Retry->Attempts, 2);
}

TEST(MeshProvider, PortsAndServerLists) {
  ProviderFixture f;
  // Leaves room for two HTTP ports. The service below has three, so the ones at positions 0 and 1
  // get 5000 and 5001 and the third has no entry point.
  f.config.MaxHTTPPort = 5001;
  auto& svc = f.Service("shop", "web", {ProviderTestPort(80, 0), ProviderTestPort(81, 0), ProviderTestPort(82, 0)},
                        {"10.1.0.1"});
  svc.Ports[0].TargetPort = {true, 0, "web"};    // resolves on the pod's container port
  svc.Ports[1].TargetPort = {true, 0, "admin"};  // does not
  // The retry value "x" is not a number and would fail an HTTP service; on this TCP service it
  // must leave no error.
  f.Service("shop", "db", {ProviderTestPort(5432, 5432), ProviderTestPort(5433, 5433)}, {"10.1.0.2"},
            {{"mesh.ombrix.io/traffic-type", "tcp"}, {"mesh.ombrix.io/retry-attempts", "x"}});
  f.Service("shop", "dns", {ProviderTestPort(53, 53, "UDP")}, {"10.1.0.3"}, {{"mesh.ombrix.io/traffic-type", "udp"}});
  // Port 5433 is left out of the table. It loses its router while 5432 of the same service is
  // still built.
  f.tcp["shop/db/5432"] = 10000;
  f.udp["shop/dns/53"] = 15000;
  auto cfg = f.Build();

  EXPECT_EQ(cfg.HTTP->Routers.at("shop-web-80")->EntryPoints, (engine::types::List<std::string>{"http-5000"}));
  EXPECT_EQ(cfg.HTTP->Routers.at("shop-web-81")->EntryPoints, (engine::types::List<std::string>{"http-5001"}));
  EXPECT_FALSE(cfg.HTTP->Routers.contains("shop-web-82"));
  EXPECT_EQ(cfg.HTTP->Services.at("shop-web-80")->LoadBalancer->Servers.Items().at(0).URL, "http://10.1.0.1:7000");
  // A target port that cannot be resolved does not remove the service: port 81 keeps its router
  // and gets an empty server list. The problem is logged for the pod and does not appear in the
  // service's errors checked next.
  EXPECT_TRUE(cfg.HTTP->Services.at("shop-web-81")->LoadBalancer->Servers.empty());
  EXPECT_EQ(f.t.Services.at({"web", "shop"}).Errors,
            (std::vector<std::string>{"unable to build HTTP entrypoint for port 82: too many HTTP entrypoints"}));
  EXPECT_TRUE(f.Logged("Unable to resolve HTTP service port \\\"p81\\\" for Pod \\\"web-0@shop\\\""));

  EXPECT_EQ(cfg.TCP->Routers.at("shop-db-5432"),
            (dynamic::TCPRouter{.EntryPoints = {"tcp-10000"}, .Service = "shop-db-5432", .Rule = "HostSNI(`*`)"}));
  EXPECT_EQ(cfg.TCP->Services.at("shop-db-5432")->LoadBalancer->Servers.Items().at(0).Address, "10.1.0.2:5432");
  EXPECT_FALSE(cfg.TCP->Routers.contains("shop-db-5433"));
  // TCP services ignore the middleware annotations, even invalid ones.
  EXPECT_EQ(f.t.Services.at({"db", "shop"}).Errors,
            (std::vector<std::string>{"unable to build TCP entrypoint for port 5433: port not found"}));
  EXPECT_EQ(cfg.UDP->Routers.at("shop-dns-53"),
            (dynamic::UDPRouter{.EntryPoints = {"udp-15000"}, .Service = "shop-dns-53"}));
  EXPECT_EQ(cfg.UDP->Services.at("shop-dns-53")->LoadBalancer->Servers.Items().at(0).Address, "10.1.0.3:53");
}

// A bad annotation or an unknown traffic type stops the service before any of its ports is built,
// in contrast to the errors of single ports above. Its splits are dropped with it.
TEST(MeshProvider, ServicesThatFailAsAWhole) {
  struct Case {
    std::map<std::string, std::string> annotations;
    std::string default_type;
    std::string want;
  };
  // Traffic types are case-sensitive, so "HTTP" is refused. The scheme is checked even for a TCP
  // service, though middlewares are not. The last case has no annotation, so the default type from
  // the configuration is used and is the one rejected.
  const Case cases[] = {
      {{{"mesh.ombrix.io/traffic-type", "HTTP"}},
       "http",
       "unable to build configuration: unable to evaluate traffic-type annotation: unsupported traffic type "
       "\"mesh.ombrix.io/traffic-type\": \"HTTP\""},
      {{{"mesh.ombrix.io/traffic-type", "tcp"}, {"mesh.ombrix.io/scheme", "ftp"}},
       "http",
       "unable to build configuration: unable to evaluate scheme annotation: unsupported scheme "
       "\"mesh.ombrix.io/scheme\": \"ftp\""},
      {{{"mesh.ombrix.io/ratelimit-burst", "0"}, {"mesh.ombrix.io/ratelimit-average", "5"}},
       "http",
       "unable to build configuration: unable to build middlewares: unable to build rate-limit middleware: burst and "
       "average must be greater than 0"},
      {{},
       "sctp",
       "unable to build configuration: unable to build routers and services: unknown traffic-type \"sctp\""},
  };
  for (const auto& c : cases) {
    ProviderFixture f;
    f.config.DefaultTrafficType = c.default_type;
    f.Service("shop", "web", {ProviderTestPort(80, 8080)}, {}, c.annotations);
    f.Service("shop", "blue", {ProviderTestPort(80, 8080)});
    // The split itself is valid. Its missing router further down thus shows that the failure of
    // the root service suppresses it.
    f.Split({"web", "shop"}, "split", {{{"blue", "shop"}, 1}});
    auto cfg = f.Build();
    EXPECT_EQ(f.t.Services.at({"web", "shop"}).Errors, (std::vector<std::string>{c.want})) << c.want;
    EXPECT_FALSE(cfg.HTTP->Routers.contains("shop-web-80")) << c.want;
    EXPECT_FALSE(cfg.HTTP->Routers.contains("shop-web-split-80-traffic-split-direct")) << c.want;
    EXPECT_TRUE(f.Logged("Error building dynamic configuration for Service \\\"web@shop\\\"")) << c.want;
  }
}

// With a plain join both services would produce "a-b-c-80", and one would take the other's place
// in the map. The differing pod addresses show which service each entry came from.
TEST(MeshProvider, CollidingJoinedNamesStayApart) {
  ProviderFixture f;
  f.Service("a-b", "c", {ProviderTestPort(80, 8080)}, {"10.1.0.1"});
  f.Service("a", "b-c", {ProviderTestPort(80, 8080)}, {"10.1.0.2"});
  auto cfg = f.Build();
  EXPECT_EQ(cfg.HTTP->Services.at("a--b-c-80")->LoadBalancer->Servers.Items().at(0).URL, "http://10.1.0.1:8080");
  EXPECT_EQ(cfg.HTTP->Services.at("a-b-c-80")->LoadBalancer->Servers.Items().at(0).URL, "http://10.1.0.2:8080");
  EXPECT_EQ(ServicePrefix("default", "whoami"), "default-whoami");
}

TEST(MeshProvider, RulePriority) {
  EXPECT_EQ(getRulePriority(kWhoamiRule, 1), 1001);
  // Operators are counted in the raw text, including those inside backquotes: three "&&", one of
  // them in the path, and one "||" give 4, so weight 2 yields 2004.
  EXPECT_EQ(getRulePriority("a && b || c && PathPrefix(`/x&&y`)", 2), 2004);
  // Matches do not overlap, so "&&&" counts once: 3000 + 1.
  EXPECT_EQ(getRulePriority("a &&& b", 3), 3001);
}

struct ACLFixture : ProviderFixture {
  ACLFixture() {
    config.ACL = true;
    Service("default", "whoami", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)}, {"10.1.0.1"});
    Client("default", "client", "10.2.0.1");
  }
};

TEST(MeshProvider, ACLModeBlocksByDefault) {
  ACLFixture f;
  auto cfg = f.Build();
  // The blocking router has the same rule and entry point as the plain one but weight 0, so its
  // priority is 0 + 1. That ranks it below the target routers at 2001 and up.
  EXPECT_EQ(cfg.HTTP->Routers.at("default-whoami-80"),
            ProviderTestRouter("http-5000", "block-all-service", kWhoamiRule, 1, {"block-all-middleware"}));
  EXPECT_EQ(cfg.HTTP->Routers.at("default-whoami-81")->EntryPoints, (engine::types::List<std::string>{"http-5001"}));
  EXPECT_EQ(cfg.HTTP->Routers.size(), 3u);  // readiness and the two block-all routers
  EXPECT_FALSE(cfg.HTTP->Services.contains("default-whoami-80"));
}

TEST(MeshProvider, ACLModeTrafficTargetRouters) {
  ACLFixture f;
  f.Target({"whoami", "default"}, "allow", {{"client", "default"}});
  auto cfg = f.Build();
  const auto& http = *cfg.HTTP;
  // Weight 2 and one "||" give 2001. The name of the allow list carries no port, so both ports of
  // the target share one middleware, while router and service names include theirs.
  EXPECT_EQ(http.Routers.at("default-whoami-allow-80-traffic-target-direct"),
            ProviderTestRouter("http-5000", "default-whoami-allow-80-traffic-target", kWhoamiRule, 2001,
                               {"default-whoami-allow-whitelist-traffic-target-direct"}));
  EXPECT_EQ(http.Routers.at("default-whoami-allow-81-traffic-target-direct")->EntryPoints,
            (engine::types::List<std::string>{"http-5001"}));
  const auto& allow = *http.Middlewares.at("default-whoami-allow-whitelist-traffic-target-direct")->IPWhiteList;
  EXPECT_EQ(allow.SourceRange, (engine::types::List<std::string>{"10.2.0.1"}));
  // With no IP strategy the list judges the address of the connection itself, which suits clients
  // that connect directly.
  EXPECT_FALSE(allow.IPStrategy.has_value());
  EXPECT_EQ(http.Services.at("default-whoami-allow-80-traffic-target")->LoadBalancer->Servers.Items().at(0).URL,
            "http://10.1.0.1:8080");
  // This service is not the backend of a split, so there is no forwarded traffic to admit and no
  // indirect router.
  EXPECT_FALSE(http.Routers.contains("default-whoami-allow-80-traffic-target-indirect"));
}

TEST(MeshProvider, ACLModeTrafficTargetOnANamedPortSitsOnThatPortsEntryPoint) {
  ACLFixture f;
  auto& svc = f.t.Services.at({"whoami", "default"});
  // The target names the second port alone. Its entry point must follow the port's position in the
  // service, 1, and not its position in the target, 0; otherwise the router would sit on 5000,
  // where port 80 listens.
  f.Target({"whoami", "default"}, "second", {{"client", "default"}}, std::vector{svc.Ports[1]});
  auto cfg = f.Build();
  EXPECT_EQ(cfg.HTTP->Routers.at("default-whoami-second-81-traffic-target-direct")->EntryPoints,
            (engine::types::List<std::string>{"http-5001"}));
  EXPECT_FALSE(cfg.HTTP->Routers.contains("default-whoami-second-80-traffic-target-direct"));
}

TEST(MeshProvider, ACLModeRulesFromHTTPMatches) {
  struct Case {
    std::vector<k8s::HTTPMatch> matches;
    std::string direct;
    int64_t priority;
  };
  // The host rule is wrapped in parentheses because it contains "||". Without them "&&" would bind
  // tighter, and the path condition would apply to the cluster address alone.
  const std::string host = "(" + kWhoamiRule + ")";
  // One leading slash is stripped from a path, so "//x" becomes "/x" inside the pattern. Method
  // "*" with no path adds no condition and leaves the bare host rule. Several matches are joined
  // with "||": the last case has one "&&" and two "||", hence 2003.
  const Case cases[] = {
      {{{"m", {"GET", "POST"}, "/api/.*"}},
       host + " && ((PathPrefix(`/{path:api/.*}`) && Method(`GET`,`POST`)))",
       2003},
      {{{"m", {"*"}, ""}}, kWhoamiRule, 2001},
      {{{"m", {}, "//x"}}, host + " && (PathPrefix(`/{path:/x}`))", 2002},
      {{{"m", {}, "/"}}, host + " && (PathPrefix(`/{path:}`))", 2002},
      {{{"a", {}, "api"}, {"b", {"GET"}, ""}}, host + " && (PathPrefix(`/{path:api}`) || Method(`GET`))", 2003},
  };
  for (const auto& c : cases) {
    ACLFixture f;
    auto& tt = f.Target({"whoami", "default"}, "allow", {{"client", "default"}});
    tt.Specs = {topology::TrafficSpec{.HTTPRouteGroup = k8s::HTTPRouteGroup{}, .HTTPMatches = c.matches}};
    auto cfg = f.Build();
    const auto& r = *cfg.HTTP->Routers.at("default-whoami-allow-80-traffic-target-direct");
    EXPECT_EQ(r.Rule, c.direct);
    EXPECT_EQ(r.Priority, c.priority) << c.direct;
  }
}

TEST(MeshProvider, ACLModeSplitBackendGetsIndirectRouters) {
  ACLFixture f;
  auto& tt = f.Target({"whoami", "default"}, "allow", {{"client", "default"}});
  tt.Specs = {topology::TrafficSpec{.HTTPRouteGroup = k8s::HTTPRouteGroup{},
                                    .HTTPMatches = {{"m", {"GET", "POST"}, "/api/.*"}}}};
  f.Service("default", "root", {ProviderTestPort(80, 8080)});
  // Makes whoami a backend, so its traffic can also arrive through a mesh proxy, with the client's
  // address in a header.
  f.Split({"root", "default"}, "split", {{{"whoami", "default"}, 1}}, {{"client", "default"}});
  f.proxies = {"10.9.0.1", "10.9.0.2"};
  auto cfg = f.Build();
  const auto& http = *cfg.HTTP;
  const auto& r = *http.Routers.at("default-whoami-allow-80-traffic-target-indirect");
  // Weight 3 plus three "&&" (before the match, inside it, before the header condition) and one
  // "||" give 3004. The direct router for the same target has 2003.
  EXPECT_EQ(r.Priority, 3004);
  EXPECT_TRUE(r.Rule.ends_with(" && HeadersRegexp(`X-Forwarded-For`, `.+`)"));
  // The forwarded address counts only on connections from a mesh proxy: anyone else could
  // write an admitted address into the header.
  const std::string allow = "default-whoami-allow-whitelist-traffic-target-indirect";
  // The order matters: the connection must pass the proxy list before the forwarded address is
  // looked at.
  EXPECT_EQ(r.Middlewares, (engine::types::List<std::string>{allow + "-proxies", allow}));
  const auto& proxies = *http.Middlewares.at(allow + "-proxies")->IPWhiteList;
  EXPECT_FALSE(proxies.IPStrategy.has_value());
  EXPECT_EQ(proxies.SourceRange, (engine::types::List<std::string>{"10.9.0.1", "10.9.0.2"}));
  const auto& forwarded = *http.Middlewares.at(allow)->IPWhiteList;
  EXPECT_EQ(forwarded.IPStrategy, (dynamic::IPStrategy{.Depth = 1}));
  EXPECT_EQ(forwarded.SourceRange, (engine::types::List<std::string>{"10.2.0.1"}));

  // The split's own indirect router, on a root that is itself a backend.
  f.Service("default", "top", {ProviderTestPort(80, 8080)});
  // Linking root as a backend of another split is what adds an indirect router to root's own
  // split; the first build had no such link.
  f.Split({"top", "default"}, "outer", {{{"root", "default"}, 1}});
  cfg = f.Build();
  const auto& split = *cfg.HTTP->Routers.at("default-root-split-80-traffic-split-indirect");
  // The host rule and the header condition give one "||" and one "&&", so 3000 + 2.
  EXPECT_EQ(split.Priority, 3002);
  EXPECT_EQ(split.Middlewares,
            (engine::types::List<std::string>{"default-root-split-whitelist-traffic-split-indirect-proxies",
                                              "default-root-split-whitelist-traffic-split-indirect"}));
}

TEST(MeshProvider, ACLModeTCPAndUDPTargets) {
  ACLFixture f;
  f.Service("default", "db", {ProviderTestPort(5432, 5432)}, {"10.1.0.9"}, {{"mesh.ombrix.io/traffic-type", "tcp"}});
  f.Service("default", "dns", {ProviderTestPort(53, 53, "UDP")}, {"10.1.0.8"},
            {{"mesh.ombrix.io/traffic-type", "udp"}});
  f.tcp["default/db/5432"] = 10000;
  f.udp["default/dns/53"] = 15000;
  // This target has no TCPRoute, so the service stays closed: no TCP router appears and the port
  // is simply left without one.
  f.Target({"db", "default"}, "no-route", {{"client", "default"}});
  f.Target({"dns", "default"}, "udp", {{"client", "default"}});
  auto cfg = f.Build();
  EXPECT_TRUE(cfg.TCP->Routers.empty());
  EXPECT_TRUE(cfg.UDP->Routers.empty());
  // Traffic targets do not cover UDP. The error belongs to the target, not to the service. It is
  // checked before the second build below, which would append the same message again.
  EXPECT_EQ(f.t.ServiceTrafficTargets.at({{"dns", "default"}, {"udp", "default"}}).Errors,
            (std::vector<std::string>{"unable to build routers and services: unknown traffic-type \"udp\""}));

  // Adding a TCPRoute opens the port. The router takes the service's plain name, without the
  // target's name as in the HTTP case.
  f.t.ServiceTrafficTargets.at({{"db", "default"}, {"no-route", "default"}}).Specs = {
      topology::TrafficSpec{.TCPRoute = k8s::TCPRoute{}}};
  cfg = f.Build();
  EXPECT_EQ(cfg.TCP->Routers.at("default-db-5432")->EntryPoints, (engine::types::List<std::string>{"tcp-10000"}));
  EXPECT_EQ(cfg.TCP->Services.at("default-db-5432")->LoadBalancer->Servers.Items().at(0).Address, "10.1.0.9:5432");
}

TEST(MeshProvider, HTTPSplits) {
  // Runs the same split in both modes. The router, weights and backends must agree; the modes
  // differ in the allow list and in the root's own router.
  for (bool acl : {false, true}) {
    ProviderFixture f;
    f.config.ACL = acl;
    f.Service("default", "whoami", {ProviderTestPort(80, 8080)}, {}, {{"mesh.ombrix.io/retry-attempts", "1"}});
    f.Service("default", "blue", {ProviderTestPort(80, 8080)});
    f.Service("default", "green", {ProviderTestPort(80, 8080)});
    f.Client("default", "client", "10.2.0.1");
    f.Split({"whoami", "default"}, "canary", {{{"blue", "default"}, 80}, {{"green", "default"}, 20}},
            {{"client", "default"}});
    auto cfg = f.Build();
    const auto& http = *cfg.HTTP;
    // The split's router uses the middlewares of the root service, and in ACL mode its allow list
    // comes after them.
    std::vector<std::string> mws = {"default-whoami-retry"};
    if (acl) mws.push_back("default-whoami-canary-whitelist-traffic-split-direct");
    // Weight 4 gives 4001, above the root's own router at 1001 or 1, which has the same rule and
    // entry point.
    EXPECT_EQ(http.Routers.at("default-whoami-canary-80-traffic-split-direct"),
              ProviderTestRouter("http-5000", "default-whoami-canary-80-traffic-split", kWhoamiRule, 4001, mws));
    const auto& wrr = *http.Services.at("default-whoami-canary-80-traffic-split")->Weighted;
    ASSERT_EQ(wrr.Services.size(), 2u);
    EXPECT_EQ(wrr.Services[0],
              (dynamic::WRRService{.Name = "default-whoami-canary-80-blue-traffic-split-backend", .Weight = 80}));
    EXPECT_EQ(wrr.Services[1].Weight, std::optional<int64_t>(20));
    const auto& backend = *http.Services.at("default-whoami-canary-80-blue-traffic-split-backend")->LoadBalancer;
    // The backend is reached by its mesh host name and service port 80, not by pod address and
    // target port 8080.
    EXPECT_EQ(backend.Servers.Items().at(0).URL, "http://blue.default.lunet:80");
    // The root's host name must not be passed on. With it, the request would match the root's rule
    // again instead of the backend's.
    EXPECT_EQ(backend.PassHostHeader, std::optional<bool>(false));
    // The root's own router stays: block-all in ACL mode, the plain one otherwise.
    EXPECT_EQ(http.Routers.at("default-whoami-80")->Priority, acl ? 1 : 1001);
    EXPECT_EQ(http.Middlewares.contains("default-whoami-canary-whitelist-traffic-split-direct"), acl);
  }
}

TEST(MeshProvider, HTTPSplitErrors) {
  ProviderFixture f;
  // Leaves one HTTP entry point, so port 81 cannot have one. Both ports still report the missing
  // backend, which shows that backends are looked up before the entry point.
  f.config.MaxHTTPPort = 5000;
  f.Service("default", "whoami", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)});
  f.Service("default", "blue", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)});
  f.Split({"whoami", "default"}, "canary", {{{"blue", "default"}, 1}, {{"ghost", "default"}, 1}});
  f.Build();
  EXPECT_EQ(f.t.TrafficSplits.at({"canary", "default"}).Errors,
            (std::vector<std::string>{
                "unable to build HTTP backend services and port 80: unable to find Service \"ghost@default\"",
                "unable to build HTTP backend services and port 81: unable to find Service \"ghost@default\""}));

  ProviderFixture g;
  g.config.MaxHTTPPort = 5000;
  g.Service("default", "whoami", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)});
  g.Service("default", "blue", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)});
  g.Split({"whoami", "default"}, "canary", {{{"blue", "default"}, 1}});
  // Each service is now both a root and a backend. Such nesting is logged and does not count as an
  // error of the split.
  g.Split({"blue", "default"}, "nested", {{{"whoami", "default"}, 1}});
  auto cfg = g.Build();
  EXPECT_EQ(g.t.TrafficSplits.at({"canary", "default"}).Errors,
            (std::vector<std::string>{"unable to build HTTP entrypoint for port 81: too many HTTP entrypoints"}));
  // The backend service for port 81 is added before the entry point fails, so it remains although
  // no router leads to it.
  EXPECT_TRUE(cfg.HTTP->Services.contains("default-whoami-canary-81-blue-traffic-split-backend"));
  EXPECT_TRUE(g.Logged("Nested TrafficSplits detected in TrafficSplit \\\"canary@default\\\""));
}

TEST(MeshProvider, TCPAndUDPSplits) {
  ProviderFixture f;
  auto& db = f.Service("default", "db", {ProviderTestPort(80, 8080), ProviderTestPort(81, 0)}, {"10.1.0.1"},
                       {{"mesh.ombrix.io/traffic-type", "tcp"}});
  db.Ports[1].TargetPort = {true, 0, "web"};  // resolved on the root's pods: 7000
  f.Service("default", "dns", {ProviderTestPort(53, 5353, "UDP")}, {}, {{"mesh.ombrix.io/traffic-type", "udp"}});
  f.tcp["default/db/80"] = 10000;
  f.tcp["default/db/81"] = 10001;
  f.udp["default/dns/53"] = 15000;
  // Neither db-v2 nor dns-v2 exists in the topology. TCP and UDP splits need just the name and the
  // weight, whereas an HTTP split reports a missing backend.
  f.Split({"db", "default"}, "s", {{{"db-v2", "default"}, 3}});
  f.Split({"dns", "default"}, "u", {{{"dns-v2", "default"}, 1}});
  auto cfg = f.Build();
  // The weighted service takes the name of the root's plain service, so the existing router for
  // port 80 sends its traffic to the split.
  const auto& wrr = *cfg.TCP->Services.at("default-db-80")->Weighted;
  EXPECT_EQ(wrr.Services.Items().at(0),
            (dynamic::TCPWRRService{.Name = "default-db-s-80-db-v2-traffic-split-backend", .Weight = 3}));
  // TCP backends use the root's target port, 8080, where HTTP ones use the service port.
  EXPECT_EQ(
      cfg.TCP->Services.at("default-db-s-80-db-v2-traffic-split-backend")->LoadBalancer->Servers.Items().at(0).Address,
      "db-v2.default.lunet:8080");
  EXPECT_EQ(
      cfg.TCP->Services.at("default-db-s-81-db-v2-traffic-split-backend")->LoadBalancer->Servers.Items().at(0).Address,
      "db-v2.default.lunet:7000");
  EXPECT_EQ(cfg.TCP->Routers.at("default-db-80")->EntryPoints, (engine::types::List<std::string>{"tcp-10000"}));
  EXPECT_EQ(cfg.UDP->Services.at("default-dns-u-53-dns-v2-traffic-split-backend")
                ->LoadBalancer->Servers.Items()
                .at(0)
                .Address,
            "dns-v2.default.lunet:5353");
  EXPECT_TRUE(cfg.UDP->Services.at("default-dns-53")->Weighted.has_value());
}

TEST(MeshProvider, ACLModeTCPSplitNeedsATrafficTarget) {
  ACLFixture f;
  f.Service("default", "db", {ProviderTestPort(80, 8080), ProviderTestPort(81, 8081)}, {"10.1.0.1"},
            {{"mesh.ombrix.io/traffic-type", "tcp"}});
  f.tcp["default/db/80"] = 10000;
  f.tcp["default/db/81"] = 10001;
  auto& svc = f.t.Services.at({"db", "default"});
  // Opens port 80 and leaves 81 closed, so one split covers an admitted port and a refused one.
  // The refusal is recorded on the split and does not undo port 80.
  auto& tt = f.Target({"db", "default"}, "allow", {{"client", "default"}}, std::vector{svc.Ports[0]});
  tt.Specs = {topology::TrafficSpec{.TCPRoute = k8s::TCPRoute{}}};
  f.Split({"db", "default"}, "s", {{{"db-v2", "default"}, 1}});
  auto cfg = f.Build();
  EXPECT_TRUE(cfg.TCP->Services.at("default-db-80")->Weighted.has_value());
  EXPECT_FALSE(cfg.TCP->Routers.contains("default-db-81"));
  EXPECT_EQ(f.t.TrafficSplits.at({"s", "default"}).Errors,
            (std::vector<std::string>{"port 81 is not opened by a TrafficTarget with a TCPRoute"}));
}

TEST(MeshProvider, SplitStepFailures) {
  ProviderFixture f;
  f.Service("default", "whoami", {ProviderTestPort(80, 8080)});
  // A link to a split that does not exist. With no split object to hold an error, the log is the
  // place to look for it.
  f.t.Services.at({"whoami", "default"}).TrafficSplits.push_back({"ghost", "default"});
  f.Build();
  // The space before the second colon is part of the message, and the check compares the text as
  // it stands.
  EXPECT_TRUE(
      f.Logged("Error building dynamic configuration for TrafficSplit \\\"ghost@default\\\": unable to build "
               "routers and services : unable to find TrafficSplit \\\"ghost@default\\\""));
}

}  // namespace
}  // namespace mesh::provider

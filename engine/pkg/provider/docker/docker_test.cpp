#include "engine/pkg/provider/docker/docker.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/safe/pool.h"
#include "platform/docker/fake_engine_testing.h"
#include "platform/docker/sshd_testing.h"

namespace engine::provider::docker {
namespace {

namespace dynamic = config::dynamic;
using platform::docker::testing::FakeEngine;

config::static_::DockerProvider dockerDefaults() {
  config::static_::DockerProvider s;
  s.SetDefaults();
  return s;
}

Provider dockerInitialised(config::static_::DockerProvider s = dockerDefaults()) {
  Provider p(std::move(s));
  EXPECT_TRUE(p.Init());
  return p;
}

// A container item on one network "bridge".
dockerData dockerItem(std::string id, std::string name, std::map<std::string, std::string> labels,
                      std::string addr = "172.17.0.2", std::vector<std::string> ports = {"80/tcp"}) {
  dockerData d;
  d.ID = std::move(id);
  d.Name = name;
  d.ServiceName = std::move(name);
  d.Labels = std::move(labels);
  d.NetworkSettings.Networks["bridge"] = networkData{.Name = "bridge", .Addr = std::move(addr), .ID = "n1"};
  for (auto& p : ports) d.NetworkSettings.Ports[p] = {};
  return d;
}

dockerData dockerWithSettings(const Provider& p, dockerData d) {
  auto conf = p.getConfiguration(d);
  EXPECT_TRUE(conf) << (conf ? "" : conf.error().What());
  if (conf) d.ExtraConf = *conf;
  return d;
}

std::vector<std::string> dockerServerURLs(const dynamic::Configuration& c, const std::string& service) {
  std::vector<std::string> out;
  auto it = c.HTTP->Services.find(service);
  if (it == c.HTTP->Services.end() || !it->second || !it->second->LoadBalancer) return out;
  for (const auto& s : it->second->LoadBalancer->Servers) out.push_back(s.URL);
  return out;
}

TEST(DockerLabelsTest, ContainersBecomeRoutersServicesAndServers) {
  // Cases without a rule to check leave it out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  struct Case {
    std::string name;
    std::function<void(config::static_::DockerProvider&)> settings;
    std::vector<dockerData> items;
    std::string service;
    std::vector<std::string> urls;  // empty: the service is absent
    std::string rule;               // of the router named like the service; empty: no check
  };
  auto ipv6 = dockerItem("c1", "/v6", {}, "fd00::5");
  auto bound = dockerItem("c1", "/bound", {}, "172.17.0.9");
  bound.NetworkSettings.Ports["80/tcp"] = {{"192.0.2.10", "8081"}};
  auto bound_any = dockerItem("c1", "/anyhost", {}, "172.17.0.9");
  bound_any.NetworkSettings.Ports["80/tcp"] = {{"0.0.0.0", "8081"}};
  auto two_nets = dockerItem("c1", "/multi", {}, "10.0.0.1");
  two_nets.NetworkSettings.Networks["back"] = networkData{.Name = "back", .Addr = "10.9.0.1", .ID = "n2"};
  auto starting = dockerItem("c1", "/starting", {});
  starting.Health = "starting";
  auto healthy = dockerItem("c1", "/healthy", {});
  healthy.Health = "healthy";
  const std::map<std::string, std::string> compose = {{"com.docker.compose.service", "web"},
                                                      {"com.docker.compose.project", "shop"}};
  std::vector<Case> cases = {
      {"a container without labels is served on its network address and port",
       nullptr,
       {dockerItem("c1", "/shop_web_1", {})},
       "shop-web-1",
       {"http://172.17.0.2:80"},
       "Host(`shop-web-1`)"},
      {"the lowest exposed port is used",
       nullptr,
       {dockerItem("c1", "/tls", {}, "172.17.0.3", {"8080/tcp", "443/tcp"})},
       "tls",
       {"http://172.17.0.3:443"}},
      {"the port label wins over the exposed ports",
       nullptr,
       {dockerItem("c1", "/api", {{"drovane.http.services.api.loadbalancer.server.port", "9000"}})},
       "api",
       {"http://172.17.0.2:9000"}},
      {"the scheme label makes the server's URL",
       nullptr,
       {dockerItem("c1", "/api", {{"drovane.http.services.api.loadbalancer.server.scheme", "https"}})},
       "api",
       {"https://172.17.0.2:80"}},
      {"an IPv6 address goes in brackets", nullptr, {ipv6}, "v6", {"http://[fd00::5]:80"}},
      {"the published binding with its host address",
       [](auto& s) { s.UseBindPortIP = true; },
       {bound},
       "bound",
       {"http://192.0.2.10:8081"}},
      {"a binding on every address falls back to the network address",
       [](auto& s) { s.UseBindPortIP = true; },
       {bound_any},
       "anyhost",
       {"http://172.17.0.9:80"}},
      {"the network setting picks the network",
       [](auto& s) { s.Network = "back"; },
       {two_nets},
       "multi",
       {"http://10.9.0.1:80"}},
      {"a network setting that names no network of the item falls back",
       [](auto& s) { s.Network = "missing"; },
       {dockerItem("c1", "/lonely", {})},
       "lonely",
       {"http://172.17.0.2:80"}},
      {"a starting container is left out", nullptr, {starting}, "starting", {}},
      {"a healthy container is served", nullptr, {healthy}, "healthy", {"http://172.17.0.2:80"}},
      {"the enable label hides a container",
       nullptr,
       {dockerItem("c1", "/off", {{"drovane.enable", "false"}})},
       "off",
       {}},
      {"without exposure by default only the enable label exposes",
       [](auto& s) { s.ExposedByDefault = false; },
       {dockerItem("c1", "/quiet", {}), dockerItem("c2", "/loud", {{"drovane.enable", "true"}})},
       "loud",
       {"http://172.17.0.2:80"}},
      {"a constraint prunes items",
       [](auto& s) { s.Constraints = "Label(`env`, `prod`)"; },
       {dockerItem("c1", "/dev", {{"env", "dev"}}), dockerItem("c2", "/prod", {{"env", "prod"}})},
       "prod",
       {"http://172.17.0.2:80"}},
      {"Compose containers of one service pool their servers",
       nullptr,
       {dockerItem("c1", "/shop_web_1", compose, "172.18.0.2"), dockerItem("c2", "/shop_web_2", compose, "172.18.0.3")},
       "web-shop",
       {"http://172.18.0.2:80", "http://172.18.0.3:80"},
       "Host(`web-shop`)"},
      {"a router label keeps its rule and gets the only service",
       nullptr,
       {dockerItem("c1", "/app", {{"drovane.http.routers.r.rule", "PathPrefix(`/app`)"}})},
       "app",
       {"http://172.17.0.2:80"}},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = dockerDefaults();
    if (c.settings) c.settings(s);
    Provider p = dockerInitialised(s);
    std::vector<dockerData> items;
    for (const auto& item : c.items) items.push_back(dockerWithSettings(p, item));
    auto conf = p.buildConfiguration({}, items);
    ASSERT_TRUE(conf.HTTP && conf.TCP && conf.UDP);
    EXPECT_EQ(dockerServerURLs(conf, c.service), c.urls);
    if (c.urls.empty()) {
      EXPECT_TRUE(conf.HTTP->Services.empty());
      EXPECT_TRUE(conf.HTTP->Routers.empty());
    }
    if (!c.rule.empty()) {
      ASSERT_TRUE(conf.HTTP->Routers.contains(c.service));
      EXPECT_EQ(conf.HTTP->Routers.at(c.service)->Rule, c.rule);
      EXPECT_EQ(conf.HTTP->Routers.at(c.service)->Service, c.service);
    }
  }
}

TEST(DockerLabelsTest, TCPAndUDPLabels) {
  Provider p = dockerInitialised();
  auto tcp_only = dockerWithSettings(p, dockerItem("c1", "/db",
                                                   {{"drovane.tcp.routers.db.rule", "HostSNI(`*`)"},
                                                    {"drovane.tcp.services.db.loadbalancer.server.port", "5432"}}));
  auto conf = p.buildConfiguration({}, {tcp_only});
  EXPECT_TRUE(conf.HTTP->Routers.empty());
  EXPECT_TRUE(conf.HTTP->Services.empty());
  ASSERT_TRUE(conf.TCP->Services.contains("db"));
  const auto& lb = *conf.TCP->Services.at("db")->LoadBalancer;
  ASSERT_EQ(lb.Servers.size(), 1u);
  EXPECT_EQ(lb.Servers[0].Address, "172.17.0.2:5432");
  EXPECT_TRUE(lb.Servers[0].Port.empty());
  EXPECT_EQ(conf.TCP->Routers.at("db")->Service, "db");

  auto udp = dockerWithSettings(
      p, dockerItem("c1", "/dns", {{"drovane.udp.routers.dns.entrypoints", "dns"}}, "172.17.0.4", {"53/udp"}));
  auto udp_conf = p.buildConfiguration({}, {udp});
  ASSERT_TRUE(udp_conf.UDP->Services.contains("dns"));
  EXPECT_EQ(udp_conf.UDP->Services.at("dns")->LoadBalancer->Servers[0].Address, "172.17.0.4:53");
  EXPECT_EQ(udp_conf.TCP->Services.size(), 0u);
}

TEST(DockerLabelsTest, ItemsWithoutAddressOrPortAreLeftOutWholly) {
  testing::ProviderLogCapture logs;
  Provider p = dockerInitialised();
  // A Swarm task has no exposed ports: without a port label it has no server.
  auto swarm = dockerWithSettings(p, dockerItem("t1", "web.1", {}, "10.0.0.5", {}));
  auto conf = p.buildConfiguration({}, {swarm});
  EXPECT_TRUE(conf.HTTP->Services.empty());
  EXPECT_TRUE(logs.Has("web-1") && logs.Has("error: port is missing")) << ::testing::PrintToString(logs.Lines());

  // A TCP label that leaves the item without an address drops its HTTP part too.
  auto hostnet = dockerItem(
      "c1", "/hostnet", {{"drovane.tcp.routers.t.rule", "HostSNI(`*`)"}, {"drovane.http.routers.h.rule", "Host(`h`)"}});
  hostnet.NetworkSettings.Networks.clear();
  hostnet = dockerWithSettings(p, hostnet);
  logs.Clear();
  auto dropped = p.buildConfiguration({}, {hostnet});
  EXPECT_TRUE(dropped.HTTP->Routers.empty());
  EXPECT_TRUE(dropped.TCP->Routers.empty());
  EXPECT_TRUE(logs.Has("unable to find the IP address for the container"));
}

TEST(DockerLabelsTest, ItemSettingsDecodeOnlyKnownLabels) {
  Provider p = dockerInitialised();
  struct Case {
    std::map<std::string, std::string> labels;
    bool ok;
    bool enable;
    std::string network;
    bool lbswarm;
  };
  const std::vector<Case> cases = {
      {{}, true, true, "", false},
      {{{"drovane.enable", "false"}}, true, false, "", false},
      {{{"drovane.docker.network", "front"}, {"drovane.docker.LBSwarm", "true"}}, true, true, "front", true},
      {{{"drovane.enabled", "true"}}, false, false, "", false},
      {{{"drovane.docker.foo", "1"}}, false, false, "", false},
      {{{"Drovane.enable", "true"}}, false, false, "", false},
      {{{"drovane.enable", "maybe"}}, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    dockerData d;
    d.Labels = c.labels;
    auto conf = p.getConfiguration(d);
    ASSERT_EQ(bool(conf), c.ok);
    if (!conf) continue;
    EXPECT_EQ(conf->Enable, c.enable);
    EXPECT_EQ(conf->Docker.Network, c.network);
    EXPECT_EQ(conf->Docker.LBSwarm, c.lbswarm);
  }
}

TEST(DockerProviderTest, InitRejectsABrokenDefaultRule) {
  auto s = dockerDefaults();
  s.DefaultRule = "Host(`{{ .Name `)";
  Provider p(s);
  auto st = p.Init();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("error while parsing default rule: ")) << st.error().What();
}

std::string dockerContainerJSON(const std::string& id, const std::string& name, const std::string& ip,
                                bool running = true, const std::string& labels = "{}") {
  return fmt::format(
      R"({{"Id":"{}","Name":"{}","State":{{"Running":{}}},"Config":{{"Labels":{}}},"HostConfig":{{"NetworkMode":"bridge"}},
          "NetworkSettings":{{"Ports":{{"80/tcp":null}},"Networks":{{"bridge":{{"IPAddress":"{}","NetworkID":"n1"}}}}}}}})",
      id, name, running ? "true" : "false", labels, ip);
}

std::optional<dynamic::Message> dockerNext(MessageChan& out, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto [ctx, cancel] = platform::core::WithTimeout({}, wait);
  return out.Receive(ctx);
}

config::static_::DockerProvider dockerOn(const FakeEngine& engine) {
  auto s = dockerDefaults();
  s.Endpoint = engine.Host();
  return s;
}

// A provider started with Provide: its configurations arrive on `out`. The pool stops first
// when the run ends (or when the test stops it), then the provider goes.
struct DockerRun {
  Provider provider;
  MessageChan out{10};
  safe::Pool pool{platform::core::Context()};

  explicit DockerRun(config::static_::DockerProvider s) : provider(std::move(s)) {}

  ::testing::AssertionResult Start() {
    if (auto st = provider.Init(); !st) return ::testing::AssertionFailure() << st.error().What();
    if (auto st = provider.Provide(out, pool); !st) return ::testing::AssertionFailure() << st.error().What();
    return ::testing::AssertionSuccess();
  }
  std::optional<dynamic::Message> Next(std::chrono::seconds wait = std::chrono::seconds(10)) {
    return dockerNext(out, wait);
  }
};

// The items a Swarm-mode provider lists from the engine, on a client of its own.
platform::core::Result<std::vector<dockerData>> dockerSwarmItems(Provider& p) {
  auto client = p.createClient({});
  if (!client) return platform::core::Failure(client.error());
  return p.listServices({}, **client);
}

// The filters of the one network listing the engine was asked for.
std::map<std::string, std::set<std::string>> dockerNetworkFilters(const FakeEngine& engine) {
  auto networks = engine.RequestsTo("/v1.24/networks");
  EXPECT_EQ(networks.size(), 1u);
  return networks.empty() ? std::map<std::string, std::set<std::string>>{} : FakeEngine::FiltersOf(networks[0].Query);
}

TEST(DockerProviderTest, FollowsContainerEventsOverTheUnixSocket) {
  FakeEngine engine;
  engine.AddContainer(dockerContainerJSON("c1", "/shop_web_1", "172.17.0.2"));
  engine.AddContainer(dockerContainerJSON("c2", "/stopped", "172.17.0.3", false));
  DockerRun run(dockerOn(engine));
  ASSERT_TRUE(run.Start());

  auto first = run.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "docker");
  EXPECT_EQ(dockerServerURLs(*first->Configuration, "shop-web-1"), std::vector<std::string>{"http://172.17.0.2:80"});
  EXPECT_EQ(first->Configuration->HTTP->Routers.at("shop-web-1")->Rule, "Host(`shop-web-1`)");
  EXPECT_FALSE(first->Configuration->HTTP->Services.contains("stopped")) << "a stopped container is no item";
  ASSERT_TRUE(engine.WaitForEventStreams(1));
  auto events = engine.RequestsTo("/v1.24/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(FakeEngine::FiltersOf(events[0].Query),
            (std::map<std::string, std::set<std::string>>{{"type", {"container"}}}));

  // Events that change nothing the provider follows are ignored; a die event rebuilds.
  engine.AddContainer(dockerContainerJSON("c3", "/api", "172.17.0.4"));
  engine.Emit(R"({"Type":"container","Action":"create","id":"c3"})");
  engine.Emit(R"({"Type":"container","Action":"start","id":"c3"})");
  auto started = run.Next();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->Configuration->HTTP->Services.contains("api"));
  EXPECT_TRUE(started->Configuration->HTTP->Services.contains("shop-web-1"));

  engine.RemoveContainer("c1");
  engine.Emit(R"({"Type":"container","Action":"die","id":"c1"})");
  auto died = run.Next();
  ASSERT_TRUE(died);
  EXPECT_FALSE(died->Configuration->HTTP->Services.contains("shop-web-1"));
  EXPECT_FALSE(died->Configuration->HTTP->Routers.contains("shop-web-1"));
  EXPECT_TRUE(died->Configuration->HTTP->Services.contains("api"));

  engine.Emit(R"({"Type":"container","Action":"health_status: healthy","id":"c3"})");
  EXPECT_TRUE(run.Next());
}

TEST(DockerProviderTest, ReconnectsWithANewClientWhenTheStreamEnds) {
  testing::ProviderLogCapture logs;
  FakeEngine engine;
  engine.AddContainer(dockerContainerJSON("c1", "/web", "172.17.0.2"));
  DockerRun run(dockerOn(engine));
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Next());
  ASSERT_TRUE(engine.WaitForEventStreams(1));
  engine.CloseEventStreams();
  // The retry starts over: a new version query, a new listing, the whole configuration again.
  auto again = run.Next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Configuration->HTTP->Services.contains("web"));
  EXPECT_TRUE(logs.Has("Provider event stream closed"));
  EXPECT_TRUE(logs.Has("Provider connection error EOF, retrying in"));
  EXPECT_EQ(engine.RequestsTo("/v1.24/version").size(), 2u);
}

TEST(DockerProviderTest, WithoutWatchOneConfigurationAndAFailedAttemptIsRetried) {
  testing::ProviderLogCapture logs;
  FakeEngine engine;
  engine.AddContainer(dockerContainerJSON("c1", "/web", "172.17.0.2"));
  engine.FailNext("/containers/json", 500);
  auto s = dockerOn(engine);
  s.Watch = false;
  DockerRun run(s);
  ASSERT_TRUE(run.Start());
  auto first = run.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Configuration->HTTP->Services.contains("web"));
  EXPECT_TRUE(logs.Has("Failed to list containers for docker, error Error response from daemon: injected failure"));
  EXPECT_FALSE(run.Next(std::chrono::seconds(1))) << "one configuration per successful attempt";
  EXPECT_TRUE(engine.RequestsTo("/v1.24/events").empty());
}

TEST(DockerProviderTest, SwarmServicesAndTasks) {
  FakeEngine engine;
  engine.SetVersion("1.13.1", "1.26");
  engine.AddNetwork(R"({"Id":"net1","Name":"front","Driver":"overlay","Scope":"swarm"})");
  engine.AddService(
      R"({"ID":"s1","Version":{"Index":3},"Spec":{"Name":"web","Labels":{"drovane.http.services.web.loadbalancer.server.port":"8080"},
      "Mode":{"Replicated":{"Replicas":2}},"EndpointSpec":{"Mode":"vip"}},
      "Endpoint":{"VirtualIPs":[{"NetworkID":"net1","Addr":"10.0.0.2/24"}]}})");
  engine.AddService(
      R"({"ID":"s2","Version":{"Index":1},"Spec":{"Name":"agent","Labels":{"drovane.http.services.agent.loadbalancer.server.port":"9000"},
      "Mode":{"Global":{}}}})");
  engine.AddService(R"({"ID":"s3","Version":{"Index":1},"Spec":{"Name":"vip","Labels":{"drovane.docker.lbswarm":"true",
      "drovane.http.services.vip.loadbalancer.server.port":"80"},"EndpointSpec":{"Mode":"vip"}},
      "Endpoint":{"VirtualIPs":[{"NetworkID":"net1","Addr":"10.0.0.9/24"}]}})");
  engine.AddTask(R"({"ID":"t1","ServiceID":"s1","Slot":1,"DesiredState":"running","Status":{"State":"running"},
      "NetworksAttachments":[{"Network":{"ID":"net1"},"Addresses":["10.0.0.3/24"]}]})");
  engine.AddTask(R"({"ID":"t2","ServiceID":"s1","Slot":2,"DesiredState":"running","Status":{"State":"running"},
      "NetworksAttachments":[{"Network":{"ID":"net1"},"Addresses":["10.0.0.4/24"]}]})");
  engine.AddTask(R"({"ID":"t3","ServiceID":"s1","Slot":3,"DesiredState":"running","Status":{"State":"preparing"},
      "NetworksAttachments":[{"Network":{"ID":"net1"},"Addresses":["10.0.0.5/24"]}]})");
  engine.AddTask(R"({"ID":"t4","ServiceID":"s1","Slot":4,"DesiredState":"running","Status":{"State":"running"},
      "NetworksAttachments":[{"Network":{"ID":"elsewhere"},"Addresses":["10.1.0.5/24"]}]})");
  engine.AddTask(R"({"ID":"g1","ServiceID":"s2","DesiredState":"running","Status":{"State":"running"},
      "NetworksAttachments":[{"Network":{"ID":"net1"},"Addresses":["10.0.0.7/24"]}]})");
  auto s = dockerOn(engine);
  s.SwarmMode = true;
  Provider p = dockerInitialised(s);
  auto items = dockerSwarmItems(p);
  ASSERT_TRUE(items) << items.error().What();
  std::vector<std::string> names;
  for (const auto& i : *items) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"web.1", "web.2", "agent.g1", "vip"}));
  EXPECT_EQ(dockerNetworkFilters(engine), (std::map<std::string, std::set<std::string>>{{"driver", {"overlay"}}}))
      << "engines below API 1.29 are asked for overlay networks";

  auto conf = p.buildConfiguration({}, *items);
  EXPECT_EQ(dockerServerURLs(conf, "web"), (std::vector<std::string>{"http://10.0.0.3:8080", "http://10.0.0.4:8080"}));
  EXPECT_EQ(dockerServerURLs(conf, "agent"), std::vector<std::string>{"http://10.0.0.7:9000"});
  EXPECT_EQ(dockerServerURLs(conf, "vip"), std::vector<std::string>{"http://10.0.0.9:80"});
  EXPECT_EQ(conf.HTTP->Routers.at("web")->Rule, "Host(`web`)");

  // Polling: the first configuration at once, the next after the interval.
  s.SwarmModeRefreshSeconds = types::Duration(std::chrono::milliseconds(200));
  DockerRun polling(s);
  ASSERT_TRUE(polling.Start());
  ASSERT_TRUE(polling.Next());
  auto next = polling.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(dockerServerURLs(*next->Configuration, "agent"), std::vector<std::string>{"http://10.0.0.7:9000"});
}

TEST(DockerProviderTest, SwarmDNSRoundRobinServiceIsServedThroughItsTasks) {
  testing::ProviderLogCapture logs;
  FakeEngine engine;
  engine.AddNetwork(R"({"Id":"net1","Name":"front","Driver":"overlay","Scope":"swarm"})");
  engine.AddService(R"({"ID":"s1","Version":{"Index":1},"Spec":{"Name":"rr","Labels":{"drovane.docker.lbswarm":"true",
      "drovane.http.services.rr.loadbalancer.server.port":"80"},"EndpointSpec":{"Mode":"dnsrr"}}})");
  engine.AddTask(R"({"ID":"t1","ServiceID":"s1","Slot":1,"DesiredState":"running","Status":{"State":"running"},
      "NetworksAttachments":[{"Network":{"ID":"net1"},"Addresses":["10.0.0.3/24"]}]})");
  auto s = dockerOn(engine);
  s.SwarmMode = true;
  Provider p = dockerInitialised(s);
  auto items = dockerSwarmItems(p);
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Name, "rr.1");
  EXPECT_TRUE(
      logs.Has("Ignored dnsrr endpoint-mode not supported, service name: rr. Fallback to Drovane load balancing"));
  EXPECT_EQ(dockerNetworkFilters(engine), (std::map<std::string, std::set<std::string>>{{"scope", {"swarm"}}}));
}

TEST(DockerProviderTest, ReachesATLSEngineWithAClientCertificate) {
  auto client_ca = platform::http::testing::MakeCert("docker-client-ca", {});
  auto client_cert = platform::http::testing::MakeCert("docker-client", {}, &client_ca, /*client=*/true);
  FakeEngine engine(FakeEngine::TLSMode{}, &client_ca);
  engine.AddContainer(dockerContainerJSON("c1", "/secure", "172.17.0.2"));
  auto s = dockerOn(engine);
  s.Watch = false;
  s.TLS = types::ClientTLS{.CA = engine.CAPEM(), .Cert = client_cert.cert, .Key = client_cert.key};
  DockerRun run(s);
  ASSERT_TRUE(run.Start());
  auto settings = run.provider.SettingsJSON();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->find("PRIVATE KEY"), std::string::npos) << "the key stays out of the start line";
  auto first = run.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Configuration->HTTP->Services.contains("secure"));
  run.pool.Stop();

  // A client certificate of a CA the engine does not trust is refused, and the provider says so.
  testing::ProviderLogCapture logs;
  auto other_ca = platform::http::testing::MakeCert("other-ca", {});
  auto stranger = platform::http::testing::MakeCert("stranger", {}, &other_ca, /*client=*/true);
  s.TLS->Cert = stranger.cert;
  s.TLS->Key = stranger.key;
  DockerRun refused(s);
  ASSERT_TRUE(refused.Start());
  EXPECT_FALSE(refused.Next(std::chrono::seconds(1)));
  refused.pool.Stop();
  EXPECT_TRUE(logs.Has("Failed to retrieve information of the docker client and server host:"));
}

TEST(DockerProviderTest, UnsupportedEndpointsFailClientCreation) {
  struct Case {
    std::string endpoint;
    std::string error;  // a part of the message
  };
  for (const auto& c : std::vector<Case>{
           // ssh would read the host as an option, and ProxyCommand runs a command.
           {"ssh://-oProxyCommand=evil", "the host starts with \"-\""},
           {"ssh://user:secret@engine", "plain-text password is not supported"},
           {"npipe:////./pipe/docker_engine", "no host"},
           {"npipe://./pipe/docker_engine", "the protocol \"npipe\" is not supported"},
           {"unix://", "the socket path is empty"},
       }) {
    SCOPED_TRACE(c.endpoint);
    auto s = dockerDefaults();
    s.Endpoint = c.endpoint;
    Provider p(s);
    ASSERT_TRUE(p.Init());
    auto client = p.createClient({});
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().What().find(c.error), std::string::npos) << client.error().What();
  }
  // Text that is no URL fails with the URL parser's own error.
  auto s = dockerDefaults();
  s.Endpoint = "://engine";
  Provider p(s);
  ASSERT_TRUE(p.Init());
  auto client = p.createClient({});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(), platform::http::ParseURL(s.Endpoint).error().What());
}

// The provider reaches a remote engine through a real sshd: the plain "ssh" it runs finds this
// test's client configuration through a wrapper first on PATH.
TEST(DockerProviderTest, FollowsContainersThroughSSH) {
  FakeEngine engine;
  engine.AddContainer(dockerContainerJSON("c1", "/shop_web_1", "172.17.0.2"));
  platform::docker::testing::SSHServer sshd(engine.SocketPath());
  if (!sshd.Ready()) GTEST_SKIP() << sshd.SkipReason();
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (sshd.WrapperDir() + ":" + saved).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{saved};

  auto s = dockerDefaults();
  s.Endpoint = sshd.URL();
  // TLS has no part over ssh: a setting that could not even be loaded does not matter.
  s.TLS = types::ClientTLS{.CA = "/nonexistent/ca.pem"};
  DockerRun run(s);
  ASSERT_TRUE(run.Start());
  auto first = run.Next();
  ASSERT_TRUE(first) << sshd.Log();
  EXPECT_EQ(dockerServerURLs(*first->Configuration, "shop-web-1"), std::vector<std::string>{"http://172.17.0.2:80"});
  ASSERT_TRUE(engine.WaitForEventStreams(1));
  engine.RemoveContainer("c1");
  engine.Emit(R"({"Type":"container","Action":"die","id":"c1"})");
  auto died = run.Next();
  ASSERT_TRUE(died);
  EXPECT_FALSE(died->Configuration->HTTP->Services.contains("shop-web-1"));
  EXPECT_GE(sshd.Dials(), 2) << "the event stream and the listings each have a connection";
  EXPECT_EQ(engine.Requests().front().Path, "/v1.24/version");
}

}  // namespace
}  // namespace engine::provider::docker

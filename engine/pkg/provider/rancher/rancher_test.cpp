/*
 * Exercises the Rancher provider at three levels. The label tests feed hand-made stacks through
 * parseMetadataSourcedRancherData and buildConfiguration, with no network. The provider tests
 * start Provide against a fake metadata service and read the configurations from the queue, once
 * with long polling, once without watching and once with interval polling. The last test calls the
 * metadata client directly for lookups and error texts.
 */
#include "engine/pkg/provider/rancher/rancher.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/fake_api_testing.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/safe/pool.h"

namespace engine::provider::rancher {
namespace {

namespace dynamic = config::dynamic;
namespace md = lib::metadata;
using engine::provider::testing::FakeAPI;

// The cases rely on these defaults: services are exposed without a label, the service health
// filter is on, and the default rule gives a host made from the service name.
config::static_::RancherProvider rancherDefaults() {
  config::static_::RancherProvider s;
  s.SetDefaults();
  return s;
}

md::Container rancherContainer(std::string ip, std::string state = "running", std::string health = "healthy") {
  md::Container c;
  // Has to come before the move on the next line, which leaves ip unspecified. The name appears in
  // the filter log lines that a case looks for.
  c.Name = "c-" + ip;
  c.PrimaryIp = std::move(ip);
  c.State = std::move(state);
  c.HealthState = std::move(health);
  return c;
}

md::Stack rancherStack(std::string name, std::vector<md::Service> services) {
  md::Stack s;
  s.Name = std::move(name);
  s.Services = std::move(services);
  return s;
}

md::Service rancherService(std::string name, std::vector<std::string> ports, std::map<std::string, std::string> labels,
                           std::vector<md::Container> containers, std::string state = "active") {
  md::Service s;
  s.Name = std::move(name);
  s.Ports = std::move(ports);
  s.Labels = std::move(labels);
  s.Containers = std::move(containers);
  s.State = std::move(state);
  return s;
}

// Gives an empty list both when the service is missing and when it has no servers, so callers that
// must tell these apart check the maps as well. The HTTP section is dereferenced unchecked, which
// works because a merged configuration has all its sections.
std::vector<std::string> rancherURLs(const dynamic::Configuration& c, const std::string& service) {
  std::vector<std::string> out;
  auto it = c.HTTP->Services.find(service);
  if (it == c.HTTP->Services.end() || !it->second || !it->second->LoadBalancer) return out;
  for (const auto& s : it->second->LoadBalancer->Servers) out.push_back(s.URL);
  return out;
}

TEST(RancherLabelsTest, ServicesBecomeRoutersServicesAndServers) {
  struct Case {
    std::string name;
    // A null function leaves the defaults as they are.
    std::function<void(config::static_::RancherProvider&)> settings;
    md::Service service;
    std::vector<std::string> urls;  // of web_shop; empty: no HTTP service
    // Part of a line that must have been logged; when empty, the log is not checked.
    std::string log;
  };
  const auto ok = std::vector<md::Container>{rancherContainer("10.42.0.1")};
  const std::vector<Case> cases = {
      {"a published port serves its container port",
       nullptr,
       rancherService("web", {"8080:80/tcp", "443/tcp"}, {}, ok),
       {"http://10.42.0.1:80"},
       ""},
      {"a port alone", nullptr, rancherService("web", {"443/tcp"}, {}, ok), {"http://10.42.0.1:443"}, ""},
      {"an address and both ports",
       nullptr,
       rancherService("web", {"0.0.0.0:8080:81/tcp"}, {}, ok),
       {"http://10.42.0.1:8080"},
       ""},
      {"no port at all", nullptr, rancherService("web", {}, {}, ok), {}, "port is missing"},
      {"the port label wins",
       nullptr,
       rancherService("web", {"8080:80/tcp"}, {{"drovane.http.services.web_shop.loadbalancer.server.port", "9000"}},
                      ok),
       {"http://10.42.0.1:9000"},
       ""},
      {"unhealthy, stopped and starting containers are not servers",
       nullptr,
       rancherService("web", {"80/tcp"}, {},
                      {rancherContainer("10.42.0.1"), rancherContainer("10.42.0.2", "running", "unhealthy"),
                       rancherContainer("10.42.0.3", "stopped", ""), rancherContainer("10.42.0.4", "starting", ""),
                       rancherContainer("10.42.0.5", "updating-running", "updating-healthy")}),
       {"http://10.42.0.1:80", "http://10.42.0.5:80"},
       "Filtering container c-10.42.0.2 with healthState of unhealthy"},
      {"an inactive service is dropped by the health filter",
       nullptr,
       rancherService("web", {"80/tcp"}, {}, ok, "inactive"),
       {},
       "Filtering service web_shop with state of inactive"},
      {"an inactive service is kept without the health filter",
       [](auto& s) { s.EnableServiceHealthFilter = false; },
       rancherService("web", {"80/tcp"}, {}, ok, "inactive"),
       {"http://10.42.0.1:80"},
       ""},
      {"the enable label hides a service",
       nullptr,
       rancherService("web", {"80/tcp"}, {{"drovane.enable", "false"}}, ok),
       {},
       "Filtering disabled service."},
      {"a constraint prunes",
       [](auto& s) { s.Constraints = "Label(`tier`, `front`)"; },
       rancherService("web", {"80/tcp"}, {{"tier", "back"}}, ok),
       {},
       "Service pruned by constraint expression"},
      {"a label of the provider's own section skips the service",
       nullptr,
       rancherService("web", {"80/tcp"}, {{"drovane.rancher.foo", "1"}}, ok),
       {},
       "Skip container web_shop: "},
      {"an IPv6 container address goes in brackets",
       nullptr,
       rancherService("web", {"80/tcp"}, {}, {rancherContainer("fd00::7")}),
       {"http://[fd00::7]:80"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts before the provider does its work, so that lines from both parsing and building are
    // captured.
    testing::ProviderLogCapture logs;
    auto s = rancherDefaults();
    if (c.settings) c.settings(s);
    Provider p(s);
    // buildConfiguration dereferences the rule template, so Init is needed here although the
    // provider is not started.
    ASSERT_TRUE(p.Init());
    auto records = p.parseMetadataSourcedRancherData({}, {rancherStack("shop", {c.service})});
    auto conf = p.buildConfiguration({}, records);
    EXPECT_EQ(rancherURLs(conf, "web_shop"), c.urls);
    if (!c.urls.empty()) {
      ASSERT_TRUE(conf.HTTP->Routers.contains("web_shop"));
      // The host has a hyphen where the service name has an underscore, as Normalize would write
      // it, while the router and service keys keep "web_shop".
      EXPECT_EQ(conf.HTTP->Routers.at("web_shop")->Rule, "Host(`web-shop`)");
      EXPECT_EQ(conf.HTTP->Routers.at("web_shop")->Service, "web_shop");
    } else {
      // A dropped service must not leave its default router behind.
      EXPECT_TRUE(conf.HTTP->Routers.empty());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

// The two services cover both port sources: "db" has mapping 5432 but its label sets 6432, which
// wins, while "dns" declares no service and gets the default one, dns_data, with port 53 from its
// mapping. Both containers become servers in their given order. No HTTP router or service may
// appear for items that are TCP or UDP alone.
TEST(RancherLabelsTest, TCPAndUDPServersAndEmptyServices) {
  Provider p(rancherDefaults());
  ASSERT_TRUE(p.Init());
  const auto two = std::vector<md::Container>{rancherContainer("10.42.0.1"), rancherContainer("10.42.0.2")};
  auto records = p.parseMetadataSourcedRancherData(
      {}, {rancherStack("data",
                        {rancherService("db", {"5432/tcp"},
                                        {{"drovane.tcp.routers.db.rule", "HostSNI(`*`)"},
                                         {"drovane.tcp.services.db.loadbalancer.server.port", "6432"}},
                                        two),
                         rancherService("dns", {"53/udp"}, {{"drovane.udp.routers.dns.entrypoints", "dns"}}, two)})});
  auto conf = p.buildConfiguration({}, records);
  EXPECT_TRUE(conf.HTTP->Routers.empty() && conf.HTTP->Services.empty());
  const auto& tcp = conf.TCP->Services.at("db")->LoadBalancer->Servers;
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].Address, "10.42.0.1:6432");
  EXPECT_EQ(tcp[1].Address, "10.42.0.2:6432");
  // No label sets this delay; 100 is what the decoded load balancer has by default.
  EXPECT_EQ(conf.TCP->Services.at("db")->LoadBalancer->TerminationDelay, 100);
  const auto& udp = conf.UDP->Services.at("dns_data")->LoadBalancer->Servers;
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[1].Address, "10.42.0.2:53");

  // Every container filtered out: a load balancer without servers.
  auto idle = p.buildConfiguration(
      {}, p.parseMetadataSourcedRancherData(
              {}, {rancherStack("shop",
                                {rancherService("web", {"80/tcp"}, {}, {rancherContainer("10.42.0.9", "stopped")})})}));
  // The port is known, so the build succeeds without containers: the service remains and its
  // server list is empty. Compare the case without a port, where the service is dropped.
  ASSERT_TRUE(idle.HTTP->Services.contains("web_shop"));
  EXPECT_TRUE(idle.HTTP->Services.at("web_shop")->LoadBalancer->Servers.empty());
}

// A metadata service whose version long poll answers once the version differs from the asked
// value, or after maxWait.
struct RancherFakeMetadata {
  FakeAPI api;
  // Guards version and stacks, which the handlers read while the test changes them. It also makes
  // the struct impossible to copy or move, which the handlers' captured this pointer depends on.
  std::mutex mu;
  std::string version = "1";
  std::string stacks = "[]";
  RancherFakeMetadata() {
    api.Handle("/latest/version", [this](const FakeAPI::Recorded& r) {
      std::lock_guard l(mu);
      // A plain request gets the bare version as text. A long poll gets it as a quoted JSON
      // string, and maxWait is parsed for that kind alone, so a plain request may omit it.
      if (r.Param("wait") != "true") return FakeAPI::Answer{.Body = version, .ContentType = "text/plain"};
      const bool same = r.Param("value") == version;
      return FakeAPI::Answer{
          .Body = "\"" + version + "\"", .Hold = same, .HoldFor = std::chrono::seconds(std::stoi(r.Param("maxWait")))};
    });
    api.Handle("/latest/stacks", [this](const FakeAPI::Recorded&) {
      std::lock_guard l(mu);
      return FakeAPI::Answer{.Body = stacks};
    });
  }
  // Sets both values under one lock, so a client that has seen the new version also finds the new
  // stacks.
  void Change(std::string v, std::string s) {
    std::lock_guard l(mu);
    version = std::move(v);
    stacks = std::move(s);
  }
};

constexpr std::string_view kRancherShopStacks =
    R"([{"name":"shop","services":[{"name":"web","state":"active","ports":["8080:80/tcp"],"labels":{},
        "containers":[{"name":"web-1","primary_ip":"10.42.0.1","state":"running","health_state":"healthy"}]}]}])";

// Waits for the next configuration and returns an empty optional once the time is up. Tests use
// that to prove arrival with the long default and absence with a short wait.
std::optional<dynamic::Message> rancherNext(MessageChan& out, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto [ctx, cancel] = platform::core::WithTimeout({}, wait);
  return out.Receive(ctx);
}

TEST(RancherProviderTest, FollowsTheVersionByLongPolling) {
  RancherFakeMetadata metadata;
  metadata.Change("1", std::string(kRancherShopStacks));
  auto s = rancherDefaults();
  // Becomes the maxWait of each long poll, which bounds how long an unanswered poll is held in
  // this test.
  s.RefreshSeconds = 1;
  Provider p(s, metadata.api.HostPort());
  ASSERT_TRUE(p.Init());
  MessageChan out(10);
  safe::Pool pool({});
  ASSERT_TRUE(p.Provide(out, pool));
  // One configuration at the start, a second for the first answer to "init".
  for (int i = 0; i < 2; ++i) {
    auto m = rancherNext(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ProviderName, "rancher");
    EXPECT_EQ(rancherURLs(*m->Configuration, "web_shop"), std::vector<std::string>{"http://10.42.0.1:80"});
  }
  auto polls = metadata.api.RequestsTo("/latest/version");
  // Request 0 comes before the long poll starts, so the first poll is at index 1. Its value "init"
  // differs from version "1" and is therefore answered at once, which causes the second
  // configuration above.
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[1].Param("value"), "init");
  EXPECT_EQ(polls[1].Param("maxWait"), "1");
  EXPECT_EQ(polls[1].Header.Get("Accept"), "application/json");

  // A version that holds query syntax reaches the service as one value.
  metadata.Change("2&maxWait=0", "[]");
  auto emptied = rancherNext(out);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->Configuration->HTTP->Services.empty());
  // Waits for two requests beyond the earlier count, so that a poll carrying the new version has
  // arrived before the last request is read.
  ASSERT_TRUE(metadata.api.WaitForRequests("/latest/version", polls.size() + 2));
  auto later = metadata.api.RequestsTo("/latest/version").back();
  EXPECT_EQ(later.Param("value"), "2&maxWait=0");
  EXPECT_EQ(later.Param("maxWait"), "1");
  pool.Stop();
}

TEST(RancherProviderTest, WithoutWatchOneConfigurationAndIntervalPolling) {
  RancherFakeMetadata metadata;
  metadata.Change("1", std::string(kRancherShopStacks));
  auto s = rancherDefaults();
  s.Watch = false;
  {
    Provider p(s, metadata.api.HostPort());
    ASSERT_TRUE(p.Init());
    MessageChan out(10);
    safe::Pool pool({});
    ASSERT_TRUE(p.Provide(out, pool));
    ASSERT_TRUE(rancherNext(out));
    // A full second without a message shows that nothing follows the first configuration when
    // Watch is off.
    EXPECT_FALSE(rancherNext(out, std::chrono::seconds(1)));
    pool.Stop();
  }
  s.Watch = true;
  s.IntervalPoll = true;
  // Gives ticks of one second, well within the ten seconds rancherNext waits.
  s.RefreshSeconds = 1;
  Provider p(s, metadata.api.HostPort());
  ASSERT_TRUE(p.Init());
  MessageChan out(10);
  safe::Pool pool({});
  ASSERT_TRUE(p.Provide(out, pool));
  ASSERT_TRUE(rancherNext(out));
  // The first tick finds a version other than the empty last one and sends again.
  auto tick = rancherNext(out);
  ASSERT_TRUE(tick);
  EXPECT_TRUE(tick->Configuration->HTTP->Services.contains("web_shop"));
  // Interval polling asks for the plain version, so no request may carry the wait, value or
  // maxWait parameters of a long poll.
  for (const auto& r : metadata.api.RequestsTo("/latest/version")) EXPECT_TRUE(r.Query.empty());
  pool.Stop();
}

TEST(RancherMetadataTest, ReadsAndErrors) {
  FakeAPI api;
  // Both containers belong to a service called "web" but to different stacks, so the lookup has to
  // match on both names to return "a" alone.
  api.Set(
      "/latest/containers",
      R"([{"name":"a","service_name":"web","stack_name":"shop"},{"name":"b","service_name":"web","stack_name":"other"}])");
  api.Set("/latest/hosts", R"([{"name":"h1","uuid":"u1","agent_ip":"10.0.0.1"}])");
  api.Set("/latest/self/stack", "not json");
  auto client = md::NewClient(api.URL() + "/latest", {}, {});
  ASSERT_TRUE(client);
  auto web = (*client)->GetServiceContainers("web", "shop");
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 1u);
  EXPECT_EQ((*web)[0].Name, "a");
  auto none = (*client)->GetServiceContainers("web", "nowhere");
  ASSERT_TRUE(none);
  // An unknown stack is a successful answer with no containers, whereas an unknown host below is
  // an error.
  EXPECT_TRUE(none->empty());
  auto host = (*client)->GetHost("u1");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->AgentIP, "10.0.0.1");
  auto missing = (*client)->GetHost("u2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "could not find host by UUID u2");
  // The fake has no answer for this path, so the client must turn the 404 into an error that names
  // it. The stack lookup below fails differently: its answer arrives but is not JSON.
  auto absent = (*client)->GetSelfHost();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "Error 404 accessing /self/host path");
  EXPECT_FALSE((*client)->GetSelfStack());
  client->reset();
}

}  // namespace
}  // namespace engine::provider::rancher

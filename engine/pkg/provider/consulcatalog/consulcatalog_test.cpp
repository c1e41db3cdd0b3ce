/*
 * Tests the provider at three depths: tag conversion alone, buildConfiguration fed with items made
 * by hand, and polls or single reads against a fake HTTP catalog. The hand-made items pass through
 * the same label and settings steps as polled ones, so the filters see realistic input. Captured
 * log lines tell why an item was left out, and a last table covers how check results combine into
 * one status.
 */
#include "engine/pkg/provider/consulcatalog/consulcatalog.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/fake_api_testing.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/safe/pool.h"

namespace engine::provider::consulcatalog {
namespace {

namespace dynamic = config::dynamic;
using engine::provider::testing::FakeAPI;

config::static_::ConsulCatalogProvider consulDefaults() {
  config::static_::ConsulCatalogProvider s;
  s.SetDefaults();
  return s;
}

// Fills an item the way getConsulServicesData does: labels come from the tags and ExtraConf from
// decoding those labels, so an enable tag takes effect without being set by hand. The prefix is
// fixed to drovane.
itemData consulItem(const Provider& p, std::string name, std::vector<std::string> tags,
                    std::string address = "10.0.0.1", std::string port = "80", std::string status = "passing",
                    std::string node = "n1") {
  itemData item;
  // The ID is built before name is moved from; the tags likewise are moved only after the labels
  // were read from them.
  item.ID = name + "-1";
  item.Node = std::move(node);
  item.Name = std::move(name);
  item.Address = std::move(address);
  item.Port = std::move(port);
  item.Status = std::move(status);
  if (auto labels = tagsToNeutralLabels(tags, "drovane"); !labels.empty()) item.Labels = labels;
  item.Tags = std::move(tags);
  auto extra = p.getConfiguration(item);
  EXPECT_TRUE(extra);
  if (extra) item.ExtraConf = *extra;
  return item;
}

// An empty result stands for a missing service, a service without a load balancer and one without
// servers alike, so a dropped item needs no separate check.
std::vector<std::string> consulURLs(const dynamic::Configuration& c, const std::string& service) {
  std::vector<std::string> out;
  auto it = c.HTTP->Services.find(service);
  if (it == c.HTTP->Services.end() || !it->second || !it->second->LoadBalancer) return out;
  for (const auto& s : it->second->LoadBalancer->Servers) out.push_back(s.URL);
  return out;
}

TEST(ConsulCatalogLabelsTest, TagsToLabels) {
  struct Case {
    std::string prefix;
    std::vector<std::string> tags;
    std::map<std::string, std::string> labels;
  };
  // The third case collects what is passed over: a tag without an equals sign, one without the
  // prefix and one whose prefix differs in case. The last shows that a later duplicate replaces
  // the earlier value.
  const std::vector<Case> cases = {
      {"edge", {"edge.http.routers.web.priority=10"}, {{"drovane.http.routers.web.priority", "10"}}},
      {"edge", {"edgeway=1"}, {{"drovane.edgeway", "1"}}},
      {"edge", {"edge", "other=1", "Edge.enable=true"}, {}},
      {"drovane",
       {"drovane.http.routers.r.rule=Host(`a`) && Query(`b=c`)"},
       {{"drovane.http.routers.r.rule", "Host(`a`) && Query(`b=c`)"}}},
      {"drovane", {"drovane.enable=false", "drovane.enable=true"}, {{"drovane.enable", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags));
    EXPECT_EQ(tagsToNeutralLabels(c.tags, c.prefix), c.labels);
  }
  EXPECT_TRUE(contains({"Drovane.Enable=TRUE"}, "drovane.enable=true"));
  EXPECT_FALSE(contains({"drovane.enable=true "}, "drovane.enable=true"));
}

// Calls buildConfiguration directly, so neither network nor timing is involved. Init comes first
// because items without router labels rely on the default rule.
TEST(ConsulCatalogLabelsTest, ItemsBecomeRoutersServicesAndServers) {
  Provider p(consulDefaults());
  ASSERT_TRUE(p.Init());
  struct Case {
    std::string name;
    std::vector<itemData> items;
    std::string service;
    std::vector<std::string> urls;  // empty: nothing HTTP built
    // The expected log line; when empty, the log is not checked.
    std::string log;
  };
  const std::vector<Case> cases = {
      {"an instance is served on its address and port", {consulItem(p, "web", {})}, "web", {"http://10.0.0.1:80"}, ""},
      {"an IPv6 address goes in brackets",
       {consulItem(p, "v6", {}, "fd00::1", "8080")},
       "v6",
       {"http://[fd00::1]:8080"},
       ""},
      {"a warning instance passes",
       {consulItem(p, "w", {}, "10.0.0.1", "80", "warning")},
       "w",
       {"http://10.0.0.1:80"},
       ""},
      {"a critical instance is dropped",
       {consulItem(p, "c", {}, "10.0.0.1", "80", "critical")},
       "c",
       {},
       "Filtering unhealthy or starting item"},
      {"an instance in maintenance is dropped", {consulItem(p, "m", {}, "10.0.0.1", "80", "maintenance")}, "m", {}, ""},
      {"an instance of unknown status is dropped", {consulItem(p, "u", {}, "10.0.0.1", "80", "")}, "u", {}, ""},
      {"the enable tag hides an item",
       {consulItem(p, "off", {"drovane.enable=false"})},
       "off",
       {},
       "Filtering disabled item"},
      {"the port label wins over the catalog port",
       {consulItem(p, "api", {"drovane.http.services.api.loadbalancer.server.port=9000"})},
       "api",
       {"http://10.0.0.1:9000"},
       ""},
      {"instances on two nodes pool their servers",
       {consulItem(p, "pool", {}, "10.0.0.1", "80", "passing", "n1"),
        consulItem(p, "pool", {}, "10.0.0.2", "80", "passing", "n2")},
       "pool",
       {"http://10.0.0.1:80", "http://10.0.0.2:80"},
       ""},
      {"a name is normalised for its service and router",
       {consulItem(p, "my_app.web", {})},
       "my-app-web",
       {"http://10.0.0.1:80"},
       ""},
      {"an instance without address fails", {consulItem(p, "na", {}, "")}, "na", {}, "address is missing"},
      {"an instance registered without a port gets port 0",
       {consulItem(p, "zero", {}, "10.0.0.1", "0")},
       "zero",
       {"http://10.0.0.1:0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a line logged by one case from satisfying the next.
    testing::ProviderLogCapture logs;
    auto conf = p.buildConfiguration({}, c.items);
    EXPECT_EQ(consulURLs(conf, c.service), c.urls);
    if (!c.urls.empty()) {
      // An assertion rather than an expectation, because at() would throw for a missing router.
      ASSERT_TRUE(conf.HTTP->Routers.contains(c.service));
      EXPECT_EQ(conf.HTTP->Routers.at(c.service)->Service, c.service);
    } else {
      // A dropped item must not leave behind a router that points to a service nobody built.
      EXPECT_TRUE(conf.HTTP->Routers.empty());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << ::testing::PrintToString(logs.Lines());
    }
  }
  auto conf = p.buildConfiguration({}, {consulItem(p, "my_app.web", {})});
  // Without a rule label the default rule applies, and its host is the normalised name: my_app.web
  // gives my-app-web.
  EXPECT_EQ(conf.HTTP->Routers.at("my-app-web")->Rule, "Host(`my-app-web`)");
}

// The same kind of port label counts for TCP and is disregarded for UDP: 6000 replaces catalog
// port 5432, while 99 gives way to 53.
TEST(ConsulCatalogLabelsTest, TCPAndUDPPorts) {
  Provider p(consulDefaults());
  ASSERT_TRUE(p.Init());
  auto tcp = p.buildConfiguration(
      {},
      {consulItem(p, "db",
                  {"drovane.tcp.routers.db.rule=HostSNI(`*`)", "drovane.tcp.services.db.loadbalancer.server.port=6000"},
                  "10.0.0.3", "5432")});
  EXPECT_TRUE(tcp.HTTP->Routers.empty() && tcp.HTTP->Services.empty());
  EXPECT_EQ(tcp.TCP->Services.at("db")->LoadBalancer->Servers[0].Address, "10.0.0.3:6000");
  EXPECT_EQ(tcp.TCP->Routers.at("db")->Service, "db");
  // For UDP the catalog port is always the port.
  auto udp = p.buildConfiguration(
      {},
      {consulItem(p, "dns",
                  {"drovane.udp.routers.dns.entrypoints=dns", "drovane.udp.services.dns.loadbalancer.server.port=99"},
                  "10.0.0.4", "53")});
  EXPECT_TRUE(udp.HTTP->Routers.empty());
  EXPECT_EQ(udp.UDP->Services.at("dns")->LoadBalancer->Servers[0].Address, "10.0.0.4:53");
  // The label port is cleared even though it was not used.
  EXPECT_TRUE(udp.UDP->Services.at("dns")->LoadBalancer->Servers[0].Port.empty());

  // A label under the provider's own section fails the item's settings.
  itemData bad;
  bad.Labels = std::map<std::string, std::string>{{"drovane.consulcatalog.foo", "1"}};
  EXPECT_FALSE(p.getConfiguration(bad));
}

// A catalog of services whose instances the test sets, with their checks.
struct ConsulFakeCatalog {
  FakeAPI api;
  // Both answers are set together because the provider asks for instances and then for their
  // health, and a failure of either ends the round.
  void Service(const std::string& name, std::string catalog_json, std::string health_json) {
    api.Set("/v1/catalog/service/" + name, std::move(catalog_json));
    api.Set("/v1/health/service/" + name, std::move(health_json));
  }
};

// The time limit makes a provider that does not send fail the test instead of hanging it.
std::optional<dynamic::Message> consulNext(MessageChan& out, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto [ctx, cancel] = platform::core::WithTimeout({}, wait);
  return out.Receive(ctx);
}

TEST(ConsulCatalogProviderTest, PollsTheCatalogAndMatchesHealthByInstance) {
  testing::ProviderLogCapture logs;
  ConsulFakeCatalog consul;
  // The service named hidden is refused by its tags in this list, so no instance request for it
  // may reach the fake.
  consul.api.Set("/v1/catalog/services", R"({"web":["drovane.enable=true"],"hidden":["drovane.enable=false"]})");
  // The health answer lists the instances in the other order: each keeps its own status.
  consul.Service(
      "web",
      R"([{"ServiceID":"web-1","Node":"n1","ServiceName":"web","ServiceAddress":"","Address":"10.0.0.1","ServicePort":80,"ServiceTags":["drovane.enable=true"]},
                     {"ServiceID":"web-2","Node":"n2","ServiceName":"web","ServiceAddress":"10.0.1.2","Address":"10.0.0.2","ServicePort":80,"ServiceTags":[]}])",
      R"([{"Node":{"Node":"n2"},"Service":{"ID":"web-2"},"Checks":[{"CheckID":"serfHealth","Status":"critical"}]},
                     {"Node":{"Node":"n1"},"Service":{"ID":"web-1"},"Checks":[{"CheckID":"serfHealth","Status":"passing"}]}])");
  auto s = consulDefaults();
  s.Endpoint->Address = consul.api.URL();
  s.Endpoint->Token = "acl-token";
  s.Endpoint->DataCenter = "dc1";
  s.Stale = true;
  // A short interval lets several polls happen within the ten-second waits below.
  s.RefreshInterval = types::Duration(std::chrono::milliseconds(300));
  Provider p(s);
  ASSERT_TRUE(p.Init());
  auto settings = p.SettingsJSON();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->find("acl-token"), std::string::npos);
  // Room for every poll of the test: a full queue would hold the provider in its send.
  MessageChan out(200);
  // The pool is declared after the provider and the queue, which its task refers to, so it is
  // destroyed before them if an assertion ends the test early.
  safe::Pool pool({});
  ASSERT_TRUE(p.Provide(out, pool));
  auto first = consulNext(out);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "consulcatalog");
  EXPECT_EQ(consulURLs(*first->Configuration, "web"), std::vector<std::string>{"http://10.0.0.1:80"});
  EXPECT_TRUE(consul.api.RequestsTo("/v1/catalog/service/hidden").empty()) << "a disabled service is not fetched";
  auto reads = consul.api.RequestsTo("/v1/catalog/service/web");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].Header.Get("X-Consul-Token"), "acl-token");
  EXPECT_EQ(reads[0].Param("dc"), "dc1");
  EXPECT_NE(reads[0].Query.find("stale"), std::string::npos);
  EXPECT_TRUE(reads[0].Param("tag").empty());

  // Every poll sends, and a failing poll starts over with a new client after the back-off.
  consul.api.FailNext("/v1/health/service/web", 500);
  EXPECT_TRUE(FakeAPI::WaitUntil([&] { return logs.Has("Provider connection error Unexpected response code: 500"); },
                                 std::chrono::seconds(10)))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Has("error get consul catalog data, Unexpected response code: 500"));
  // The count is taken after the failure was logged, so one more request for the service list
  // shows that polling went on.
  const auto clients_before = consul.api.RequestsTo("/v1/catalog/services").size();
  ASSERT_TRUE(consul.api.WaitForRequests("/v1/catalog/services", clients_before + 1));
  pool.Stop();
}

// Sets two kinds of tag matching side by side. fetchServices ignores case and lets web through;
// the fake returns the instance, but its tag does not begin with the exact prefix, so it gives no
// label and Enable stays at the false default.
TEST(ConsulCatalogProviderTest, WithoutExposureOnlyEnabledServicesAreFetchedByTag) {
  ConsulFakeCatalog consul;
  consul.api.Set("/v1/catalog/services", R"({"web":["Drovane.Enable=TRUE"],"quiet":[]})");
  consul.Service(
      "web",
      R"([{"ServiceID":"w1","Node":"n1","ServiceName":"web","Address":"10.0.0.1","ServicePort":8080,"ServiceTags":["Drovane.Enable=TRUE"]}])",
      R"([{"Node":{"Node":"n1"},"Service":{"ID":"w1"},"Checks":[]}])");
  auto s = consulDefaults();
  s.Endpoint->Address = consul.api.HostPort();
  s.ExposedByDefault = false;
  s.RefreshInterval = types::Duration(std::chrono::milliseconds(50));
  Provider p(s);
  ASSERT_TRUE(p.Init());
  auto client = p.createClient({});
  ASSERT_TRUE(client);
  auto items = p.getConsulServicesData({}, **client);
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Status, "passing") << "an instance without checks passes";
  EXPECT_TRUE(consul.api.RequestsTo("/v1/catalog/service/quiet").empty());
  auto reads = consul.api.RequestsTo("/v1/catalog/service/web");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Param("tag"), "drovane.enable=true");
  // The instance's own tag differs in case from the exact filter: its settings label is not
  // "drovane.enable", so only the prefix decides, and the item stays disabled.
  EXPECT_FALSE((*items)[0].ExtraConf.Enable);
  client->reset();
}

// The worst check decides, a maintenance check ID gives maintenance although its own status is
// critical, and an unknown status gives an empty result, which keepContainer would refuse.
TEST(ConsulCatalogClientTest, AggregatedStatus) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> checks;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{}, "passing"},
      {{{"a", "passing"}, {"b", "warning"}}, "warning"},
      {{{"a", "warning"}, {"b", "critical"}}, "critical"},
      {{{"_node_maintenance", "critical"}, {"b", "passing"}}, "maintenance"},
      {{{"_service_maintenance:web-1", "critical"}}, "maintenance"},
      {{{"a", "passing"}, {"b", "weird"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.checks));
    EXPECT_EQ(platform::consulcatalog::AggregatedStatus(c.checks), c.status);
  }
}

}  // namespace
}  // namespace engine::provider::consulcatalog

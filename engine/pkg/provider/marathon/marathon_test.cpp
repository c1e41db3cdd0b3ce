/*
 * Tests the Marathon provider at three depths. Hand-built applications go straight to
 * buildConfiguration, where the resulting routers, services and log lines are checked without a
 * network. readinessChecker is run against a fixed clock. Provide and mt::Client then talk to a
 * FakeAPI server whose replies, failures and event streams the test controls, with configurations
 * read back from a MessageChan. In each provider test Init comes before buildConfiguration or
 * Provide, and tests that hand work to a pool stop it before their locals go away.
 */
#include "engine/pkg/provider/marathon/marathon.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/fake_api_testing.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/safe/pool.h"

namespace engine::provider::marathon {
namespace {

namespace dynamic = config::dynamic;
using engine::provider::testing::FakeAPI;

// Every test starts from the provider's own defaults and changes only the settings it is about, so
// a changed default shows up here as a failing expectation.
config::static_::MarathonProvider marathonDefaults() {
  config::static_::MarathonProvider s;
  s.SetDefaults();
  return s;
}

// A running task on host `host` offering `ports`.
mt::Task marathonTask(std::string id, std::string host, std::vector<int64_t> ports,
                      std::string state = "TASK_RUNNING") {
  return mt::Task{.ID = std::move(id), .Host = std::move(host), .Ports = std::move(ports), .State = std::move(state)};
}

// Labels stays unset for an empty map, so a case written with {} covers an application that has no
// labels at all, not one with an empty label set.
mt::Application marathonApp(std::string id, std::map<std::string, std::string> labels, std::vector<mt::Task> tasks) {
  mt::Application a;
  a.ID = std::move(id);
  if (!labels.empty()) a.Labels = std::move(labels);
  a.Tasks = std::move(tasks);
  return a;
}

// Gives the server URLs in their stored order. A missing service, an empty entry, a service
// without a load balancer and a pool without servers all give an empty list, so a caller expecting
// no URLs cannot tell these apart. The HTTP section itself must be present, as it is dereferenced
// unchecked.
std::vector<std::string> marathonURLs(const dynamic::Configuration& c, const std::string& service) {
  std::vector<std::string> out;
  auto it = c.HTTP->Services.find(service);
  if (it == c.HTTP->Services.end() || !it->second || !it->second->LoadBalancer) return out;
  for (const auto& s : it->second->LoadBalancer->Servers) out.push_back(s.URL);
  return out;
}

TEST(MarathonLabelsTest, ApplicationsBecomeRoutersServicesAndServers) {
  // One application run through buildConfiguration. `service` is both the expected service name
  // and the expected router name, because no case here labels a router. An empty `settings`
  // function leaves the defaults as they are.
  struct Case {
    std::string name;
    std::function<void(config::static_::MarathonProvider&)> settings;
    mt::Application app;
    std::string service;
    std::vector<std::string> urls;  // empty: nothing HTTP is built
    std::string log;                // a line that must be logged; empty: no check
  };
  auto two_ips = marathonApp("/c", {}, {marathonTask("t1", "h", {80})});
  two_ips.Networks = std::vector<mt::PodNetwork>{{"container"}};
  two_ips.Tasks[0].IPAddresses = {{"10.0.0.1"}, {"10.0.0.2"}};
  auto with_idx = two_ips;
  with_idx.Labels = std::map<std::string, std::string>{{"drovane.marathon.ipAddressIdx", "1"}};
  auto bad_idx = two_ips;
  bad_idx.Labels = std::map<std::string, std::string>{{"drovane.marathon.ipAddressIdx", "2"}};
  auto v6 = marathonApp("/v6", {}, {marathonTask("t1", "", {8080})});
  v6.Networks = std::vector<mt::PodNetwork>{{"container"}};
  v6.Tasks[0].IPAddresses = {{"fd00::1"}};
  // The port definition exists but holds no number, and the task offers no ports either, so there
  // is nothing left to choose a port from.
  auto no_port = marathonApp("/np", {}, {marathonTask("t1", "h", {})});
  no_port.PortDefinitions = std::vector<mt::PortDefinition>{{std::nullopt}};
  // The task has neither a host nor ports: the port 9000 has to come from the discovery block and
  // the address from the task's single IP.
  auto discovery = marathonApp("/d", {}, {marathonTask("t1", "", {})});
  discovery.IPAddressPerTask = mt::IPAddressPerTask{mt::Discovery{std::vector<mt::DiscoveryPort>{{9000}}}};
  discovery.Tasks[0].IPAddresses = {{"10.1.0.1"}};
  auto host_mode = discovery;
  host_mode.Tasks[0].Host = "h9";
  // Expected names come from the application ID: the leading slash goes and inner slashes turn
  // into underscores, so /shop/web gives shop_web. The port cases follow one order: a numeric
  // label first, then index:N into the task's ports, then the first port. With ports {80, 443}
  // index:1 gives 443; with {80} the only index is 0, hence the range (0, 0) in the message.
  std::vector<Case> cases = {
      {"an application without labels is served on its task's host and first port",
       nullptr,
       marathonApp("/shop/web", {}, {marathonTask("t1", "h", {31000})}),
       "shop_web",
       {"http://h:31000"},
       ""},
      {"several running tasks pool; others are left out",
       nullptr,
       marathonApp("/web", {},
                   {marathonTask("t1", "h1", {1}), marathonTask("t2", "h2", {2}),
                    marathonTask("t3", "h3", {3}, "TASK_STAGING")}),
       "web",
       {"http://h1:1", "http://h2:2"},
       ""},
      {"the enable label hides an application whatever the constraint",
       [](auto& s) { s.Constraints = "Label(`a`, `b`)"; },
       marathonApp("/off", {{"drovane.enable", "false"}, {"a", "b"}}, {marathonTask("t1", "h", {80})}),
       "off",
       {},
       "Filtering disabled Marathon application"},
      {"without exposure by default the enable label exposes",
       [](auto& s) { s.ExposedByDefault = false; },
       marathonApp("/on", {{"drovane.enable", "true"}}, {marathonTask("t1", "h", {80})}),
       "on",
       {"http://h:80"},
       ""},
      {"without exposure by default an application without the label is hidden",
       [](auto& s) { s.ExposedByDefault = false; },
       marathonApp("/quiet", {}, {marathonTask("t1", "h", {80})}),
       "quiet",
       {},
       ""},
      {"a constraint that does not match filters",
       [](auto& s) { s.Constraints = "Label(`env`, `prod`)"; },
       marathonApp("/dev", {{"env", "dev"}}, {marathonTask("t1", "h", {80})}),
       "dev",
       {},
       "Marathon application filtered by constraint expression: "},
      {"a placement constraint is matched by MarathonConstraint",
       [](auto& s) { s.Constraints = "MarathonConstraint(`hostname:UNIQUE`)"; },
       [] {
         auto a = marathonApp("/u", {}, {marathonTask("t1", "h", {80})});
         // The pair is compared as field and operator joined by a colon, which is why the
         // expression above is written hostname:UNIQUE.
         a.Constraints = {{"hostname", "UNIQUE"}};
         return a;
       }(),
       "u",
       {"http://h:80"},
       ""},
      {"a bad constraint expression skips with its error",
       [](auto& s) { s.Constraints = "Label(`a`"; },
       marathonApp("/b", {}, {marathonTask("t1", "h", {80})}),
       "b",
       {},
       "Error matching constraints expression: "},
      {"no running task: no server for the service",
       nullptr,
       marathonApp("/idle", {}, {marathonTask("t1", "h", {80}, "TASK_KILLED")}),
       "idle",
       {},
       "no server for the service idle"},
      {"an explicit port label wins over the task's ports",
       nullptr,
       marathonApp("/p", {{"drovane.http.services.p.loadbalancer.server.port", "9090"}},
                   {marathonTask("t1", "h", {80})}),
       "p",
       {"http://h:9090"},
       ""},
      {"an index port label picks among the task's ports",
       nullptr,
       marathonApp("/i", {{"drovane.http.services.i.loadbalancer.server.port", "index:1"}},
                   {marathonTask("t1", "h", {80, 443})}),
       "i",
       {"http://h:443"},
       ""},
      {"an index beyond the ports fails every task",
       nullptr,
       marathonApp("/i", {{"drovane.http.services.i.loadbalancer.server.port", "index:1"}},
                   {marathonTask("t1", "h", {80})}),
       "i",
       {},
       "Skip task: unable to process ports for /i t1: index 1 must be within range (0, 0)"},
      {"a port label of 0 fails",
       nullptr,
       marathonApp("/z", {{"drovane.http.services.z.loadbalancer.server.port", "0"}}, {marathonTask("t1", "h", {80})}),
       "z",
       {},
       "explicitly specified port 0 must be greater than zero"},
      {"a port label of -1 fails",
       nullptr,
       marathonApp("/m", {{"drovane.http.services.m.loadbalancer.server.port", "-1"}}, {marathonTask("t1", "h", {80})}),
       "m",
       {},
       "explicitly specified port -1 must be greater than zero"},
      {"the scheme label makes the URL",
       nullptr,
       marathonApp("/s", {{"drovane.http.services.s.loadbalancer.server.scheme", "https"}},
                   {marathonTask("t1", "h", {443})}),
       "s",
       {"https://h:443"},
       ""},
      {"two task addresses without an index fail",
       nullptr,
       two_ips,
       "c",
       {},
       "found 2 task IP addresses but missing IP address index for Marathon application /c on task t1"},
      {"the index label picks the second address", nullptr, with_idx, "c", {"http://10.0.0.2:80"}, ""},
      {"an index beyond the addresses fails",
       nullptr,
       bad_idx,
       "c",
       {},
       "cannot use IP address index to select from 2 task IP addresses for Marathon application /c on task t1"},
      {"an IPv6 task address goes in brackets", nullptr, v6, "v6", {"http://[fd00::1]:8080"}, ""},
      {"port definitions without ports give no port", nullptr, no_port, "np", {}, "no port found"},
      {"IP-per-task discovery ports serve the task's address", nullptr, discovery, "d", {"http://10.1.0.1:9000"}, ""},
      {"the task's host is forced",
       [](auto& s) { s.ForceTaskHostname = true; },
       host_mode,
       "d",
       {"http://h9:9000"},
       ""},
      {"an unknown settings label skips the application",
       nullptr,
       marathonApp("/x", {{"drovane.marathon.nope", "1"}}, {marathonTask("t1", "h", {80})}),
       "x",
       {},
       "Skip application: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, made before the provider, so lines logged from Init onwards are
    // caught and a line from an earlier case cannot satisfy this one.
    testing::ProviderLogCapture logs;
    auto s = marathonDefaults();
    if (c.settings) c.settings(s);
    // The provider takes its settings here, so the case's changes must be made first. Init then
    // has to succeed even for the malformed constraint Label(`a`, whose error is expected only
    // while the configuration is built.
    Provider p(s);
    ASSERT_TRUE(p.Init());
    auto conf = p.buildConfiguration({}, {c.app});
    // Stops the case early, since the checks below dereference the HTTP section. All three
    // sections must be there even when the application was skipped.
    ASSERT_TRUE(conf.HTTP && conf.TCP && conf.UDP);
    EXPECT_EQ(marathonURLs(conf, c.service), c.urls);
    // A skipped application must leave no router behind either, as such a router would point at a
    // service without servers.
    if (c.urls.empty()) {
      EXPECT_TRUE(conf.HTTP->Routers.empty());
    } else {
      ASSERT_TRUE(conf.HTTP->Routers.contains(c.service)) << ::testing::PrintToString(logs.Lines());
      EXPECT_EQ(conf.HTTP->Routers.at(c.service)->Service, c.service);
      // No label sets this, so true has to come from the provider. value_or(false) makes an unset
      // value fail as well.
      EXPECT_TRUE(conf.HTTP->Services.at(c.service)->LoadBalancer->PassHostHeader.value_or(false));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

TEST(MarathonLabelsTest, DefaultRuleAndProtocols) {
  Provider p(marathonDefaults());
  ASSERT_TRUE(p.Init());
  auto conf = p.buildConfiguration({}, {marathonApp("/shop/web", {}, {marathonTask("t1", "h", {31000})})});
  // The router name and the default host differ for the same ID: /shop/web becomes shop_web as a
  // name but shop-web in the rule, where a hyphen replaces the slash.
  EXPECT_EQ(conf.HTTP->Routers.at("shop_web")->Rule, "Host(`shop-web`)");

  // TCP labels only: no HTTP router or service; without a running task nothing at all.
  const std::map<std::string, std::string> tcp = {{"drovane.tcp.routers.db.rule", "HostSNI(`*`)"}};
  auto tcp_conf = p.buildConfiguration({}, {marathonApp("/db", tcp, {marathonTask("t1", "h", {5432})})});
  EXPECT_TRUE(tcp_conf.HTTP->Routers.empty() && tcp_conf.HTTP->Services.empty());
  ASSERT_TRUE(tcp_conf.TCP->Services.contains("db"));
  // The labels name only a router, so the service db takes its name from the application and its
  // port from the task. TCP servers carry a plain host:port address, without a scheme. The delay
  // of 100 below is a default, as no label gives one.
  EXPECT_EQ(tcp_conf.TCP->Services.at("db")->LoadBalancer->Servers[0].Address, "h:5432");
  EXPECT_EQ(tcp_conf.TCP->Services.at("db")->LoadBalancer->TerminationDelay, 100);
  EXPECT_EQ(tcp_conf.TCP->Routers.at("db")->Service, "db");
  // The same labels with no task: the router from the label must go too, not only the service that
  // lacks a server.
  auto none = p.buildConfiguration({}, {marathonApp("/db", tcp, {})});
  EXPECT_TRUE(none.TCP->Routers.empty() && none.TCP->Services.empty() && none.HTTP->Routers.empty());

  // A UDP service without a server keeps the application's HTTP part.
  testing::ProviderLogCapture logs;
  // The task has one port, so index:3 cannot be met and service u gets no server. That failure
  // must stay within UDP: router h comes from its label, and the HTTP service dns is still built
  // from the application name and port 53.
  auto udp = p.buildConfiguration({}, {marathonApp("/dns",
                                                   {{"drovane.udp.routers.u.entrypoints", "dns"},
                                                    {"drovane.udp.services.u.loadbalancer.server.port", "index:3"},
                                                    {"drovane.http.routers.h.rule", "Host(`dns`)"}},
                                                   {marathonTask("t1", "h", {53})})});
  EXPECT_TRUE(udp.HTTP->Routers.contains("h"));
  EXPECT_EQ(marathonURLs(udp, "dns"), std::vector<std::string>{"http://h:53"});
  EXPECT_TRUE(logs.Has("no server for the service u"));
}

TEST(MarathonReadinessTest, TasksDuringDeployments) {
  using namespace std::chrono;
  // The clock is pinned to 2024-05-01T10:00:00Z and passed to the checker, so the start times
  // below have exact ages and the outcome does not depend on when the test runs.
  const auto now = sys_days(year{2024} / 5 / 1) + hours(10);
  // The base application has a running deployment and a readiness check but no results, which
  // forces the decision onto the task's start time. Each case changes one part of a copy.
  auto app = marathonApp("/app", {}, {});
  app.Deployments = {{{"id", "d1"}}};
  app.ReadinessChecks = std::vector<mt::ReadinessCheck>{{20}};
  struct Case {
    std::string name;
    std::function<void(mt::Application&, mt::Task&)> change;
    bool ready;
  };
  // A task counts as ready once its age exceeds the check's 20 s plus the 5 s margin. Started at
  // 09:59:40 it is 20 s old and not ready; at 09:59:30 it is 30 s old and ready. A check of 0
  // falls back to the 10 s default with no margin, so 11 s is enough, where 15 s would not have
  // been reached. 11:59:50+02:00 is 09:59:50Z, an age of 10 s. A time that cannot be parsed counts
  // as not ready.
  const std::vector<Case> cases = {
      {"no deployment", [](auto& a, auto&) { a.Deployments.clear(); }, true},
      {"no readiness checks", [](auto& a, auto&) { a.ReadinessChecks.reset(); }, true},
      {"a result says ready",
       [](auto& a, auto&) {
         a.ReadinessCheckResults = {{"t1", true}};
       },
       true},
      {"a result says not ready",
       [](auto& a, auto&) {
         a.ReadinessCheckResults = {{"t1", false}};
       },
       false},
      {"started within the window (20 s + 5 s)", [](auto&, auto& t) { t.StartedAt = "2024-05-01T09:59:40Z"; }, false},
      {"started before the window", [](auto&, auto& t) { t.StartedAt = "2024-05-01T09:59:30Z"; }, true},
      {"the default window of 10 s without margin",
       [](auto& a, auto& t) {
         a.ReadinessChecks = std::vector<mt::ReadinessCheck>{{0}};
         t.StartedAt = "2024-05-01T09:59:49Z";
       },
       true},
      {"a zone offset", [](auto&, auto& t) { t.StartedAt = "2024-05-01T11:59:50+02:00"; }, false},
      {"an unreadable start time", [](auto&, auto& t) { t.StartedAt = "yesterday"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Application and task are copied for every case, so changes such as clearing the deployments
    // do not leak into the next one.
    auto a = app;
    auto t = marathonTask("t1", "h", {80});
    c.change(a, t);
    readinessChecker checker(seconds(10), seconds(5), true);
    EXPECT_EQ(checker.Do(t, a, now), c.ready);
  }
  testing::ProviderLogCapture logs;
  auto t = marathonTask("t1", "h", {80});
  t.StartedAt = "yesterday";
  // Only the log line matters here; the table above already covers the result for an unreadable
  // time.
  readinessChecker(seconds(10), seconds(5), false).Do(t, app, now);
  EXPECT_TRUE(logs.Has("Failed to parse start-time yesterday of task t1 from application /app: "));
}

// Waits for the next configuration under a deadline, so a provider that sends nothing makes the
// caller's ASSERT_TRUE fail instead of blocking the test run.
std::optional<dynamic::Message> marathonNext(MessageChan& out, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto [ctx, cancel] = platform::core::WithTimeout({}, wait);
  return out.Receive(ctx);
}

constexpr std::string_view kMarathonShopApps =
    R"({"apps":[{"id":"/shop/web","tasks":[{"id":"t1","host":"10.0.0.7","ports":[31000],"state":"TASK_RUNNING"}]}]})";

TEST(MarathonProviderTest, FetchesAndFollowsTheEventStream) {
  FakeAPI api;
  api.Set("/v2/apps", std::string(kMarathonShopApps));
  api.ServeEvents("/v2/events");
  auto s = marathonDefaults();
  s.Endpoint = api.URL();
  s.Basic = config::static_::MarathonBasic{.HTTPBasicAuthUser = "ops", .HTTPBasicPassword = "s3cret"};
  Provider p(s);
  ASSERT_TRUE(p.Init());
  auto settings = p.SettingsJSON();
  ASSERT_TRUE(settings);
  // The settings can be shown as JSON, and the password must not appear in that text.
  EXPECT_EQ(settings->find("s3cret"), std::string::npos);
  MessageChan out(10);
  // Declared after the provider and the channel, so it is destroyed before them; background work
  // started by Provide uses both.
  safe::Pool pool({});
  ASSERT_TRUE(p.Provide(out, pool));

  auto first = marathonNext(out);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "marathon");
  EXPECT_EQ(marathonURLs(*first->Configuration, "shop_web"), std::vector<std::string>{"http://10.0.0.7:31000"});
  auto fetches = api.RequestsTo("/v2/apps");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].Query, "embed=apps.tasks&embed=apps.deployments&embed=apps.readiness");
  // HTTP Basic sends user and password joined by a colon in base64, so this one value shows that
  // both configured fields reach the request.
  EXPECT_EQ(fetches[0].Header.Get("Authorization"), "Basic b3BzOnMzY3JldA==");
  auto streams = api.RequestsTo("/v2/events");
  // Checked without waiting, so it relies on the event stream being requested before the first
  // configuration is sent.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].Query.find("event_type=status_update_event"), std::string::npos);
  EXPECT_EQ(streams[0].Query.find("api_post_event"), std::string::npos);

  // An event of a type not subscribed to is ignored; a subscribed one fetches again.
  ASSERT_TRUE(api.WaitForStreams(1));
  // The stream must be open before anything is emitted, and the new reply must be in place before
  // the event, because the event is what triggers the next fetch.
  api.Set("/v2/apps", R"({"apps":[]})");
  api.Emit("event: api_post_event\ndata: {\"eventType\":\"api_post_event\"}\n\n");
  api.Emit("event: status_update_event\ndata: {\"eventType\":\"status_update_event\",\"taskId\":\"t1\"}\n\n");
  auto emptied = marathonNext(out);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->Configuration->HTTP->Services.empty());
  EXPECT_TRUE(emptied->Configuration->HTTP->Routers.empty());
  // One fetch at the start and one for status_update_event. Had api_post_event, sent first, caused
  // a fetch as well, there would be a third.
  EXPECT_EQ(api.RequestsTo("/v2/apps").size(), 2u);

  // A broken stream is reconnected by the client; later events still arrive.
  api.CloseStreams();
  // Waiting for the second request proves that the client came back; waiting for an open stream
  // after it makes sure the event below has a receiver.
  ASSERT_TRUE(api.WaitForRequests("/v2/events", 2));
  ASSERT_TRUE(api.WaitForStreams(1));
  api.Set("/v2/apps", std::string(kMarathonShopApps));
  api.Emit("event: deployment_success\ndata: {\"eventType\":\"deployment_success\"}\n\n");
  auto again = marathonNext(out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Configuration->HTTP->Services.contains("shop_web"));
  pool.Stop();
}

TEST(MarathonProviderTest, WithoutWatchAFailedFirstFetchIsRetried) {
  testing::ProviderLogCapture logs;
  FakeAPI api;
  api.Set("/v2/apps", std::string(kMarathonShopApps));
  // Only the first fetch gets the 503, so the retry finds the normal reply and the message
  // received below comes from the second attempt.
  api.FailNext("/v2/apps", 503);
  auto s = marathonDefaults();
  s.Endpoint = api.URL();
  s.Watch = false;
  Provider p(s);
  ASSERT_TRUE(p.Init());
  MessageChan out(10);
  safe::Pool pool({});
  ASSERT_TRUE(p.Provide(out, pool));
  auto first = marathonNext(out);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Configuration->HTTP->Services.contains("shop_web"));
  EXPECT_TRUE(logs.Has("Failed to retrieve Marathon applications: Marathon API error: injected failure (status 503)"));
  EXPECT_TRUE(logs.Has("Provider connection error unable to fetch the Marathon applications, retrying in"));
  EXPECT_EQ(api.RequestsTo("/v2/apps").size(), 2u);
  // With Watch off there must be no subscription at all, and the two fetches above are the failed
  // one and its retry.
  EXPECT_TRUE(api.RequestsTo("/v2/events").empty());
  pool.Stop();
}

TEST(MarathonProviderTest, EndpointErrorsAreRetried) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "endpoint is blank"},
      {"127.0.0.1:8080", "missing scheme on (first) endpoint"},
      {"http://a:1,", "endpoint is blank"},
      {"http://", "endpoint: http:// must have a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto made = mt::Client::New({.URL = c.endpoint});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().What(), c.error);
  }
  testing::ProviderLogCapture logs;
  auto s = marathonDefaults();
  s.Endpoint = "127.0.0.1:8080";
  Provider p(s);
  ASSERT_TRUE(p.Init());
  MessageChan out(10);
  safe::Pool pool({});
  // Provide runs on the pool because it keeps retrying a bad endpoint; the test thread stays free
  // to watch the log. Stopping the pool ends the retries.
  pool.GoCtx([&](const platform::core::Context&) { (void)p.Provide(out, pool); });
  ASSERT_TRUE(FakeAPI::WaitUntil([&] { return logs.Has("Provider connection error missing scheme"); },
                                 std::chrono::seconds(10)));
  EXPECT_TRUE(logs.Has("Failed to create a client for marathon, error: missing scheme on (first) endpoint"));
  pool.Stop();
}

TEST(MarathonProviderTest, SecondEndpointTakesOverAndTokenPath) {
  FakeAPI api;
  api.Set("/marathon/v2/apps", std::string(kMarathonShopApps));
  // The first endpoint refuses connections: nothing listens on a port just closed.
  std::string dead;
  {
    // The inner scope ends the server but the URL string survives, giving an address that was
    // valid a moment ago and now has no listener.
    FakeAPI gone;
    dead = gone.URL();
  }
  // The second endpoint is given as host and port without a scheme, which is accepted: only the
  // first one must carry it. Setting the token also moves the request path under /marathon and
  // sends the token in the Authorization header.
  auto client = mt::Client::New({.URL = dead + "," + api.HostPort(), .DCOSToken = "tok"});
  ASSERT_TRUE(client) << client.error().What();
  auto apps = (*client)->Applications({}, {});
  ASSERT_TRUE(apps) << apps.error().What();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].Tasks[0].Ports, std::vector<int64_t>{31000});
  auto reqs = api.RequestsTo("/marathon/v2/apps");
  // Exactly one request reaches the live server: the attempt at the dead endpoint fails over
  // within the same Applications call.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "token=tok");
  client->reset();
}

}  // namespace
}  // namespace engine::provider::marathon

/*
 * Runs the internal provider on hand-made static configurations and compares the one message it
 * sends with the expected dynamic configuration. Both tests go through internalTestProvide: a
 * static configuration goes in, the provider fills a channel, and the message read back is
 * checked. The first test is a table that compares routers in full, services and middlewares by
 * name, and a log line where a redirection cannot be built. The second looks inside middlewares
 * and models, and at which sections are present.
 */
#include "engine/pkg/provider/drovane/internal.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/pkg/provider/log_testing.h"

namespace engine::provider::drovane {
namespace {

namespace dynamic = config::dynamic;
namespace static_ = config::static_;

// The top priority expected here, 2^31 - 1. Ping, REST, Prometheus and redirection routers sit at
// it, /api and /debug one below, and the dashboard two below, since its / prefix also matches
// requests meant for /api.
constexpr std::int64_t kInternalTestMax = 2147483647;

// An empty middlewares argument leaves the field as constructed instead of assigning an empty
// list, because types::List tells nil from empty.
dynamic::Router internalTestRouter(std::string ep, std::string rule, std::string service, std::int64_t priority,
                                   std::vector<std::string> middlewares = {}) {
  dynamic::Router r{
      .EntryPoints = {std::move(ep)}, .Service = std::move(service), .Rule = std::move(rule), .Priority = priority};
  if (!middlewares.empty()) r.Middlewares = types::List<std::string>(std::move(middlewares));
  return r;
}

static_::EntryPoint internalTestEntryPoint(std::string address, std::optional<std::string> redirect_to = std::nullopt) {
  static_::EntryPoint ep{.Address = std::move(address)};
  if (redirect_to) {
    auto& to = ep.HTTP.Redirections.emplace().EntryPoint.emplace();
    // Defaults go in first, so that they cannot overwrite the target set next.
    to.SetDefaults();
    to.To = *redirect_to;
  }
  return ep;
}

// The middleware a redirection should yield: only the port varies, while the https scheme and the
// permanent flag are fixed.
dynamic::Middleware internalTestRedirect(std::string port) {
  dynamic::Middleware m;
  m.RedirectScheme = dynamic::RedirectScheme{.Scheme = "https", .Port = std::move(port), .Permanent = true};
  return m;
}

// Runs the provider as the aggregator would and returns what it sent.
dynamic::Message internalTestProvide(static_::Configuration cfg) {
  Provider p(std::move(cfg));
  EXPECT_TRUE(p.Init());
  // Provide sends on this same thread before anything reads, so the channel needs room for the
  // message; with no free slot the call would wait.
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  EXPECT_TRUE(p.Provide(chan, pool));
  pool.Stop();
  auto msg = chan.Receive(platform::core::Context::Background());
  // If nothing arrived, the check fails here and an empty message is returned, which is why
  // callers assert on Configuration before reading it.
  EXPECT_TRUE(msg.has_value());
  return msg.value_or(dynamic::Message{});
}

TEST(InternalProviderTest, BuildsTheInternalRouters) {
  struct Case {
    std::string name;
    static_::Configuration cfg;
    std::map<std::string, dynamic::Router> wantRouters;
    std::set<std::string> wantServices;
    std::set<std::string> wantMiddlewares;
    std::string wantLog;
  };
  static_::API insecure_api{.Insecure = true, .Dashboard = true, .Debug = true};
  static_::API secure_api{.Dashboard = true};
  // Manual routing should keep the ping service but drop its router.
  auto ping_on = [](bool manual) {
    ping::Handler h;
    h.EntryPoint = "drovane";
    h.ManualRouting = manual;
    return h;
  };
  const ping::Handler ping_auto = ping_on(false), ping_manual = ping_on(true);
  types::Metrics prom{.Prometheus = types::Prometheus{.EntryPoint = "metrics"}};
  static_::Providers rest_insecure{.Rest = static_::RestProvider{.Insecure = true}};
  static_::Providers rest_secure{.Rest = static_::RestProvider{}};

  static_::EntryPoints redirecting;
  // The target names another entry point, so the port comes from the address of websecure: ":443"
  // gives 443.
  redirecting.emplace("web", internalTestEntryPoint(":80", "websecure"));
  redirecting.emplace("websecure", internalTestEntryPoint(":443"));
  // A target starting with a colon is itself a port: ":8443" yields the router alt-to-8443 without
  // any entry point being looked up by that name.
  redirecting.emplace("alt", internalTestEntryPoint(":81", ":8443"));
  // The dot in dns.udp becomes a dash in the router and middleware names, yet the router's
  // EntryPoints keeps dns.udp. The target's address ends in /udp, which must not prevent its port
  // from being found.
  redirecting.emplace("dns.udp", internalTestEntryPoint(":82", "udpish"));
  redirecting.emplace("udpish", internalTestEntryPoint("0.0.0.0:8443/udp"));
  static_::EntryPoints broken;
  broken.emplace("web", internalTestEntryPoint(":80", "nowhere"));
  static_::EntryPoints no_port;
  no_port.emplace("web", internalTestEntryPoint(":80", "bare"));
  no_port.emplace("bare", internalTestEntryPoint("localhost"));
  static_::EntryPoints missing_to;
  missing_to.emplace("web", internalTestEntryPoint(":80"));
  // Redirections is present but its EntryPoint is not. Unlike an entry point with no redirection
  // at all, this one is expected to be logged.
  missing_to.at("web").HTTP.Redirections.emplace();

  // Each case lists the full expected result, so an extra router, service or middleware fails as
  // surely as a missing one. The noop service is expected every time, even with no redirection to
  // use it.
  const std::vector<Case> cases = {
      {"nothing configured: only noop", {}, {}, {"noop"}, {}, ""},
      {"insecure API with dashboard and debug",
       {.API = insecure_api},
       {{"api", internalTestRouter("drovane", "PathPrefix(`/api`)", "api@internal", kInternalTestMax - 1)},
        {"dashboard", internalTestRouter("drovane", "PathPrefix(`/`)", "dashboard@internal", kInternalTestMax - 2,
                                         {"dashboard_redirect@internal", "dashboard_stripprefix@internal"})},
        {"debug", internalTestRouter("drovane", "PathPrefix(`/debug`)", "api@internal", kInternalTestMax - 1)}},
       {"api", "dashboard", "noop"},
       {"dashboard_redirect", "dashboard_stripprefix"},
       ""},
      {"secure API declares services without routers", {.API = secure_api}, {}, {"api", "dashboard", "noop"}, {}, ""},
      {"ping routed and manual",
       {.Ping = ping_auto},
       {{"ping", internalTestRouter("drovane", "PathPrefix(`/ping`)", "ping@internal", kInternalTestMax)}},
       {"ping", "noop"},
       {},
       ""},
      {"ping with manual routing", {.Ping = ping_manual}, {}, {"ping", "noop"}, {}, ""},
      {"insecure REST",
       {.Providers = rest_insecure},
       {{"rest", internalTestRouter("drovane", "PathPrefix(`/api/providers`)", "rest@internal", kInternalTestMax)}},
       {"rest", "noop"},
       {},
       ""},
      {"REST without insecure", {.Providers = rest_secure}, {}, {"rest", "noop"}, {}, ""},
      {"prometheus on its entry point",
       {.Metrics = prom},
       {{"prometheus",
         internalTestRouter("metrics", "PathPrefix(`/metrics`)", "prometheus@internal", kInternalTestMax)}},
       {"prometheus", "noop"},
       {},
       ""},
      {"redirections by entry point, by port, to an address with a protocol, with normalised names",
       {.EntryPoints = redirecting},
       {{"web-to-websecure", internalTestRouter("web", "HostRegexp(`{host:.+}`)", "noop@internal", kInternalTestMax,
                                                {"redirect-web-to-websecure"})},
        {"alt-to-8443", internalTestRouter("alt", "HostRegexp(`{host:.+}`)", "noop@internal", kInternalTestMax,
                                           {"redirect-alt-to-8443"})},
        {"dns-udp-to-udpish", internalTestRouter("dns.udp", "HostRegexp(`{host:.+}`)", "noop@internal",
                                                 kInternalTestMax, {"redirect-dns-udp-to-udpish"})}},
       {"noop"},
       {"redirect-web-to-websecure", "redirect-alt-to-8443", "redirect-dns-udp-to-udpish"},
       ""},
      {"redirection to a missing entry point",
       {.EntryPoints = broken},
       {},
       {"noop"},
       {},
       "'to' entry point field references a non-existing entry point: nowhere\" entryPointName=web"},
      {"redirection to an address without port",
       {.EntryPoints = no_port},
       {},
       {"noop"},
       {},
       "invalid entry point \\\"web\\\" address \\\"localhost\\\": "},
      {"redirection without target",
       {.EntryPoints = missing_to},
       {},
       {"noop"},
       {},
       "Unable to create redirection: the entry point or the port is missing\" entryPointName=web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProviderLogCapture logs;
    auto msg = internalTestProvide(c.cfg);
    EXPECT_EQ(msg.ProviderName, "internal");
    ASSERT_TRUE(msg.Configuration && msg.Configuration->HTTP);
    const auto& http = *msg.Configuration->HTTP;
    std::map<std::string, dynamic::Router> routers;
    for (const auto& [n, r] : http.Routers) routers[n] = *r;
    EXPECT_EQ(routers, c.wantRouters);
    std::set<std::string> services, middlewares;
    for (const auto& [n, s] : http.Services) {
      services.insert(n);
      EXPECT_EQ(s, dynamic::Service{}) << n;
    }
    for (const auto& [n, m] : http.Middlewares) middlewares.insert(n);
    EXPECT_EQ(services, c.wantServices);
    EXPECT_EQ(middlewares, c.wantMiddlewares);
    // An empty wantLog means the log is not checked, not that it must be silent.
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.Has(c.wantLog)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

TEST(InternalProviderTest, MiddlewaresModelsAndSectionShapes) {
  static_::EntryPoints eps;
  eps.emplace("web", internalTestEntryPoint(":80", "websecure"));
  auto secure = internalTestEntryPoint(":443");
  secure.HTTP.Middlewares = {"auth@file"};
  secure.HTTP.TLS = static_::TLSConfig{.Options = "strict", .CertResolver = "le"};
  eps.emplace("websecure", secure);
  auto plain = internalTestEntryPoint(":8000");
  eps.emplace("plain", plain);
  // Only websecure has middlewares or TLS, so of the three entry points it alone should get a
  // model.
  auto msg = internalTestProvide({.EntryPoints = eps, .API = static_::API{.Insecure = true, .Dashboard = true}});
  ASSERT_TRUE(msg.Configuration);
  const auto& cfg = *msg.Configuration;

  EXPECT_EQ(cfg.HTTP->Middlewares.at("redirect-web-to-websecure"), internalTestRedirect("443"));
  const auto& redirect = cfg.HTTP->Middlewares.at("dashboard_redirect")->RedirectRegex;
  ASSERT_TRUE(redirect);
  // For a request to the root of host:8080, group 1 holds scheme, host and port, and the target is
  // that plus /dashboard/. A longer path such as /api fails at the closing $ and is not
  // redirected.
  EXPECT_EQ(redirect->Regex, R"(^(http:\/\/(\[[\w:.]+\]|[\w\._-]+)(:\d+)?)\/$)");
  EXPECT_EQ(redirect->Replacement, "${1}/dashboard/");
  EXPECT_TRUE(redirect->Permanent);
  const auto& strip = cfg.HTTP->Middlewares.at("dashboard_stripprefix")->StripPrefix;
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->Prefixes, (types::List<std::string>{"/dashboard/", "/dashboard"}));

  ASSERT_EQ(cfg.HTTP->Models.size(), 1u);
  const auto& model = cfg.HTTP->Models.at("websecure");
  EXPECT_EQ(model->Middlewares, (types::List<std::string>{"auth@file"}));
  ASSERT_TRUE(model->TLS);
  EXPECT_EQ(model->TLS->Options, "strict");
  EXPECT_EQ(model->TLS->CertResolver, "le");

  // The maps are present even when empty, so the watcher takes the configuration.
  ASSERT_TRUE(cfg.TCP && cfg.TLS);
  EXPECT_FALSE(cfg.TCP->Routers.IsNil());
  EXPECT_FALSE(cfg.TCP->Services.IsNil());
  EXPECT_FALSE(cfg.TLS->Stores.IsNil());
  EXPECT_FALSE(cfg.TLS->Options.IsNil());
  // UDP, unlike TCP and TLS, is expected to be left out altogether.
  EXPECT_FALSE(cfg.UDP.has_value());
}

}  // namespace
}  // namespace engine::provider::drovane

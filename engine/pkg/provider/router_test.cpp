#include "engine/pkg/provider/router.h"

#include <gtest/gtest.h>

#include "engine/pkg/provider/content_only.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/provider/normalize.h"

namespace engine::provider {
namespace {

namespace dynamic = config::dynamic;
using platform::tmpl::Value;

dynamic::Service routerTestService() {
  dynamic::Service s;
  s.LoadBalancer.emplace().Servers.push_back(dynamic::Server{.URL = "http://10.0.0.1"});
  return s;
}

dynamic::HTTPConfiguration routerTestSection(std::map<std::string, dynamic::Router> routers,
                                             std::vector<std::string> services) {
  dynamic::HTTPConfiguration h;
  for (auto& [n, r] : routers) h.Routers[n] = r;
  for (auto& n : services) h.Services[n] = routerTestService();
  return h;
}

TEST(BuildRouterConfigurationTest, CompletesRoutersOfOneItem) {
  struct Case {
    std::string name;
    std::string rule;  // the default rule template
    dynamic::HTTPConfiguration section;
    std::map<std::string, dynamic::Router> want;  // the routers afterwards
    std::string wantLog;                          // a line that must be logged, or empty for none at error level
  };
  const std::vector<Case> cases = {
      {"no router, one service: default router with the template's rule",
       "Host(`{{ normalize .Name }}.test`)",
       routerTestSection({}, {"svc"}),
       {{"item", dynamic::Router{.Service = "svc", .Rule = "Host(`my-app.test`)"}}},
       ""},
      {"no router, two services: no router, info line only",
       "Host(`x`)",
       routerTestSection({}, {"a", "b"}),
       {},
       "level=info msg=\"Could not create a router for the container: too many services\""},
      {"rule and no services keep an empty service",
       "Host(`x`)",
       routerTestSection({{"r", dynamic::Router{.Rule = "Path(`/`)"}}}, {}),
       {{"r", dynamic::Router{.Rule = "Path(`/`)"}}},
       ""},
      {"router without service among two services is removed",
       "Host(`x`)",
       routerTestSection(
           {{"r", dynamic::Router{.Rule = "Path(`/`)"}}, {"s", dynamic::Router{.Service = "a", .Rule = "Path(`/s`)"}}},
           {"a", "b"}),
       {{"s", dynamic::Router{.Service = "a", .Rule = "Path(`/s`)"}}},
       "Could not define the service name for the router: too many services\" routerName=r"},
      {"empty template output removes the router",
       "{{ if false }}x{{ end }}",
       routerTestSection({{"r", dynamic::Router{}}}, {"a"}),
       {},
       "level=error msg=\"Undefined rule\" routerName=r"},
      {"template that fails to execute removes the router",
       "{{ index .Labels \"missing\" }}",
       routerTestSection({{"r", dynamic::Router{}}}, {"a"}),
       {},
       "Error while parsing default rule: "},
      {"labels reach the template",
       "Host(`{{ index .Labels \"host\" }}`)",
       routerTestSection({{"r", dynamic::Router{}}}, {"a"}),
       {{"r", dynamic::Router{.Service = "a", .Rule = "Host(`example.org`)"}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tpl = MakeDefaultRuleTemplate(c.rule, {});
    ASSERT_TRUE(tpl) << tpl.error().What();
    Value data(Value::Map{{"Name", Value("my_app")}, {"Labels", Value(Value::Map{{"host", Value("example.org")}})}});
    if (c.name.starts_with("template that fails")) data = Value(Value::Map{{"Name", Value("n")}, {"Labels", Value(1)}});
    testing::ProviderLogCapture logs;
    auto section = c.section;
    BuildRouterConfiguration({}, section, "item", *tpl, data);
    std::map<std::string, dynamic::Router> got;
    for (auto& [n, r] : section.Routers) got[n] = *r;
    EXPECT_EQ(got, c.want);
    if (c.wantLog.empty()) {
      EXPECT_TRUE(logs.Matching("level=error").empty());
    } else {
      EXPECT_TRUE(logs.Has(c.wantLog)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

TEST(BuildRouterConfigurationTest, TCPAndUDPRoutersNeedTheirParts) {
  dynamic::TCPConfiguration tcp;
  tcp.Routers["norule"] = dynamic::TCPRouter{.Service = "t"};
  tcp.Routers["nosvc"] = dynamic::TCPRouter{.Rule = "HostSNI(`*`)"};
  tcp.Services["t"] = dynamic::TCPService{};
  dynamic::UDPConfiguration udp;
  udp.Routers["u1"] = dynamic::UDPRouter{};
  udp.Services["a"] = dynamic::UDPService{};
  udp.Services["b"] = dynamic::UDPService{};
  testing::ProviderLogCapture logs;
  BuildTCPRouterConfiguration({}, tcp);
  BuildUDPRouterConfiguration({}, udp);
  EXPECT_FALSE(tcp.Routers.contains("norule"));
  ASSERT_TRUE(tcp.Routers.contains("nosvc"));
  EXPECT_EQ(tcp.Routers.at("nosvc")->Service, "t");
  EXPECT_TRUE(logs.Has("msg=\"Empty rule\" routerName=norule"));
  EXPECT_TRUE(udp.Routers.empty());
  EXPECT_TRUE(logs.Has("too many services\" routerName=u1"));
}

TEST(MakeDefaultRuleTemplateTest, ExtraFunctionsReplaceAndParseErrorsReturn) {
  platform::tmpl::FuncMap extra;
  extra.emplace("normalize", [](std::span<const Value>) -> platform::core::Result<Value> { return Value("own"); });
  auto tpl = MakeDefaultRuleTemplate("{{ normalize .Name }}-{{ lower \"AB\" }}", std::move(extra));
  ASSERT_TRUE(tpl);
  EXPECT_EQ(*tpl->Execute(Value(Value::Map{{"Name", Value("x")}})), "own-ab");
  EXPECT_EQ(tpl->Name(), "defaultRule");
  EXPECT_FALSE(MakeDefaultRuleTemplate("{{ nosuchfunc }}", {}));
  EXPECT_FALSE(MakeDefaultRuleTemplate("{{ .Name ", {}));
}

TEST(NormalizeTest, JoinsRunsOfLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my_app.web", "my-app-web"},
      {"--a--b--", "a-b"},
      {"", ""},
      {"café.frontend", "café-frontend"},
      {"web.2", "web-2"},
      {"名前_٣", "名前-٣"},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte separates like punctuation
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << in;
}

TEST(CheckContentOnlyTest, RefusesValuesThatWouldBeReadAsFiles) {
  const std::string pem_cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string pem_key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  auto with_cert = [&](std::string cert, std::string key) {
    dynamic::Configuration c;
    c.TLS.emplace().Certificates.push_back(tls::CertAndStores{.Certificate = {.CertFile = cert, .KeyFile = key}});
    return c;
  };
  dynamic::Configuration store;
  store.TLS.emplace().Stores["default"] =
      tls::Store{.DefaultCertificate = tls::Certificate{.CertFile = pem_cert, .KeyFile = "/etc/ssl/private/k.pem"}};
  dynamic::Configuration options;
  options.TLS.emplace().Options["mtls"].ClientAuth.CAFiles = {"/etc/ssl/certs/ca.pem"};
  const std::vector<std::tuple<std::string, dynamic::Configuration, std::string>> cases = {
      {"no TLS", dynamic::Configuration{}, ""},
      {"PEM content", with_cert(pem_cert, pem_key), ""},
      {"certificate path", with_cert("/etc/passwd", pem_key),
       "tls certificate 0: certFile must be PEM content, not a file name"},
      {"key path", with_cert(pem_cert, "/etc/shadow"),
       "tls certificate 0: keyFile must be PEM content, not a file name"},
      {"store default key path", store, "tls store \"default\": keyFile must be PEM content, not a file name"},
      {"client CA path", options, "tls options \"mtls\": caFiles must be PEM content, not a file name"},
  };
  for (const auto& [name, conf, want] : cases) {
    SCOPED_TRACE(name);
    auto st = CheckContentOnly(conf);
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), want);
    }
  }
}

}  // namespace
}  // namespace engine::provider

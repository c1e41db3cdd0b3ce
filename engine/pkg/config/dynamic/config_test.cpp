/*
 * Tests the dynamic configuration records: their JSON form, equality, copying, merging rules,
 * defaults and header checks. FullConfiguration builds one large sample that the round-trip and
 * deep-copy tests share, while the other tests build small records of their own. A theme runs
 * through them: an absent value, a present empty one and a present zero are different states, and
 * the JSON form, equality and merging have to respect that.
 */
#include "engine/pkg/config/dynamic/config.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"

namespace engine::config::dynamic {
namespace {

using parser::MarshalJSON;
using parser::UnmarshalJSON;
using namespace std::chrono_literals;

// Fills the HTTP, TCP, UDP and TLS sections with as many kinds of record as possible.
// DeepCopySharesNothing relies on details here: router "api" has two middlewares, router "absent"
// holds no record, and options "modern" list one cipher suite. Fields that JSON leaves out must
// not be given values, or the round trip could not restore them.
Configuration FullConfiguration() {
  Configuration c;
  auto& http = c.HTTP.emplace();
  http.Routers["api"] = Router{
      .EntryPoints = {"web", "websecure"},
      .Middlewares = {"auth", "strip@file"},
      .Service = "api-svc",
      .Rule = "Host(`a.test`) && PathPrefix(`/api`)",
      .Priority = 42,
      .TLS = RouterTLSConfig{
          .Options = "modern", .CertResolver = "le", .Domains = {types::Domain{.Main = "a.test", .SANs = {"b.test"}}}}};
  // The key is present but its record is not. The entry must survive writing and reading as such,
  // not vanish from the map.
  http.Routers["absent"] = std::nullopt;
  ServersLoadBalancer lb;
  lb.Sticky = Sticky{.Cookie = Cookie{.Name = "c", .Secure = true, .HTTPOnly = true, .SameSite = "lax"}};
  lb.Servers = {Server{.URL = "http://10.0.0.1:80", .Scheme = "", .Port = ""}};
  lb.HealthCheck = HealthCheck{.Scheme = "https",
                               .Path = "/health",
                               .Port = 8080,
                               .Interval = "10s",
                               .Timeout = "3s",
                               .Hostname = "h",
                               .FollowRedirects = false,
                               .Headers = {{"X-A", "1"}}};
  lb.PassHostHeader = true;
  lb.ResponseForwarding = ResponseForwarding{.FlushInterval = "100ms"};
  http.Services["api-svc"] = Service{.LoadBalancer = lb, .Weighted = std::nullopt, .Mirroring = std::nullopt};
  // A weight of 0 and an absent weight sit side by side, so a reader or writer that mixed them up
  // would fail the round trip.
  http.Services["wrr"] =
      Service{.LoadBalancer = std::nullopt,
              .Weighted = WeightedRoundRobin{.Services = {WRRService{.Name = "a", .Weight = 0},
                                                          WRRService{.Name = "b", .Weight = std::nullopt}},
                                             .Sticky = Sticky{}},
              .Mirroring = std::nullopt};
  http.Services["mirror"] =
      Service{.LoadBalancer = std::nullopt,
              .Weighted = std::nullopt,
              .Mirroring = Mirroring{
                  .Service = "api-svc", .MaxBodySize = -1, .Mirrors = {MirrorService{.Name = "m", .Percent = 10}}}};
  Middleware strip;
  strip.StripPrefix = StripPrefix{.Prefixes = {"/api"}, .ForceSlash = true};
  http.Middlewares["strip"] = strip;
  Middleware rl;
  rl.RateLimit =
      RateLimit{.Average = 10,
                .Period = types::Duration(1s),
                .Burst = 5,
                .SourceCriterion = SourceCriterion{.IPStrategy = IPStrategy{.Depth = 1, .ExcludedIPs = {"10.0.0.0/8"}},
                                                   .RequestHeaderName = "",
                                                   .RequestHost = false}};
  http.Middlewares["rl"] = rl;
  Middleware headers;
  headers.Headers.emplace();
  headers.Headers->CustomRequestHeaders = {{"X-Z", "z"}, {"X-A", ""}};
  headers.Headers->BrowserXSSFilter = true;
  headers.Headers->CustomBrowserXSSValue = "1";
  http.Middlewares["headers"] = headers;
  Middleware fa;
  fa.ForwardAuth = ForwardAuth{
      .Address = "https://auth",
      .TLS = ClientTLS{.CA = "ca.pem", .CAOptional = true, .Cert = "", .Key = "", .InsecureSkipVerify = false},
      .TrustForwardHeader = true,
      .AuthResponseHeaders = {"X-User"}};
  http.Middlewares["fa"] = fa;
  Middleware oidc;
  // SetDefaults comes first because it creates the Session that is dereferenced below; run later,
  // it could also overwrite values set here. RealSecret is left alone because it is not written to
  // JSON.
  oidc.Plugin.emplace().OIDCAuth.emplace().SetDefaults();
  oidc.Plugin->OIDCAuth->Source = "idp";
  oidc.Plugin->OIDCAuth->Session->Secret = "secret";
  http.Middlewares["oidc"] = oidc;
  Middleware pass;
  pass.PassTLSClientCert =
      PassTLSClientCert{.PEM = true,
                        .Info = TLSClientCertificateInfo{.NotAfter = true,
                                                         .NotBefore = false,
                                                         .Sans = true,
                                                         .Subject = TLSCLientCertificateDNInfo{.Country = true},
                                                         .Issuer = std::nullopt,
                                                         .SerialNumber = true}};
  http.Middlewares["pass"] = pass;
  // The TLS record is present but has nothing set, which must not come back as no TLS record at
  // all.
  http.Models["websecure@internal"] = Model{.Middlewares = {"redirect"}, .TLS = RouterTLSConfig{}};

  auto& tcp = c.TCP.emplace();
  tcp.Routers["db"] = TCPRouter{.EntryPoints = {"tcp"},
                                .Service = "db",
                                .Rule = "HostSNI(`db.test`)",
                                .TLS = RouterTCPTLSConfig{.Passthrough = false}};
  tcp.Services["db"] =
      TCPService{.LoadBalancer = TCPServersLoadBalancer{.TerminationDelay = 100,
                                                        .Servers = {TCPServer{.Address = "10.0.0.2:5432", .Port = ""}}},
                 .Weighted = std::nullopt};
  tcp.Services["w"] =
      TCPService{.LoadBalancer = std::nullopt,
                 .Weighted = TCPWeightedRoundRobin{.Services = {TCPWRRService{.Name = "db", .Weight = 3}}}};
  auto& udp = c.UDP.emplace();
  udp.Routers["dns"] = UDPRouter{.EntryPoints = {"udp"}, .Service = "dns"};
  udp.Services["dns"] =
      UDPService{.LoadBalancer = UDPServersLoadBalancer{.Servers = {UDPServer{.Address = "10.0.0.3:53", .Port = ""}}},
                 .Weighted = std::nullopt};
  auto& t = c.TLS.emplace();
  // The second element is an absent certificate: a list has to keep its place for it, just as a
  // map keeps the key of an absent record.
  t.Certificates = {tls::CertAndStores{.Certificate = {.CertFile = "CERT", .KeyFile = "KEY"}, .Stores = {"default"}},
                    std::nullopt};
  t.Options["default"] = tls::Options{};
  t.Options["modern"] =
      tls::Options{.MinVersion = "VersionTLS13",
                   .MaxVersion = "",
                   .CipherSuites = {"TLS_AES_128_GCM_SHA256"},
                   .CurvePreferences = {},
                   .ClientAuth = {.CAFiles = {"ca.pem"}, .ClientAuthType = "RequireAndVerifyClientCert"},
                   .SniStrict = true,
                   .PreferServerCipherSuites = false};
  t.Stores["default"] = tls::Store{.DefaultCertificate = tls::Certificate{.CertFile = "C", .KeyFile = "K"}};
  return c;
}

TEST(DynamicConfigurationTest, JSONRoundTripOfAFullConfiguration) {
  Configuration c = FullConfiguration();
  std::string text = MarshalJSON(c);
  Configuration back;
  ASSERT_TRUE(UnmarshalJSON(text, back));
  // Comparing texts alone would miss a field that the writer drops, since both texts would lack
  // it. The comparison of records below catches that case.
  EXPECT_EQ(MarshalJSON(back), text);
  // The empty-but-present list of curves is left out when written, so it comes back absent.
  c.TLS->Options["modern"].CurvePreferences.Reset();
  EXPECT_EQ(back, c);
}

// Each case pairs a record with its exact JSON text, which pins down which fields are left out
// when empty and which are always written, as null or false if need be. A record's field order
// matters too, because the texts are compared as strings.
TEST(DynamicConfigurationTest, JSONFormOfRecords) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  SourceCriterion criterion;
  OIDCAuthSession session{.Secret = "masked", .RealSecret = "real"};
  DistributedRateLimit drl;
  // The defaults set burst to 1 and create a source criterion, whose absent IP strategy still
  // shows up as null.
  drl.SetDefaults();
  const Case cases[] = {
      {"empty configuration", MarshalJSON(Configuration{}), "{}"},
      {"absent passHostHeader", MarshalJSON(ServersLoadBalancer{}), R"({"passHostHeader":null})"},
      {"followRedirects always", MarshalJSON(HealthCheck{.FollowRedirects = true}), R"({"followRedirects":true})"},
      {"present zero weight", MarshalJSON(WRRService{.Name = "a", .Weight = 0}), R"({"name":"a","weight":0})"},
      {"absent weight", MarshalJSON(WRRService{.Name = "a"}), R"({"name":"a"})"},
      {"passthrough always", MarshalJSON(RouterTCPTLSConfig{}), R"({"passthrough":false})"},
      {"ipStrategy always", MarshalJSON(criterion), R"({"ipStrategy":null})"},
      {"rate limit defaults", MarshalJSON(drl), R"({"burst":1,"sourceCriterion":{"ipStrategy":null}})"},
      {"real secret dropped", MarshalJSON(session), R"({"secret":"masked"})"},
      {"server scheme and port dropped", MarshalJSON(Server{.URL = "u", .Scheme = "http", .Port = "80"}),
       R"({"url":"u"})"},
      {"default options", MarshalJSON(tls::Options{}), R"({"clientAuth":{}})"},
      {"cert and stores side by side",
       MarshalJSON(tls::CertAndStores{.Certificate = {.CertFile = "c", .KeyFile = "k"}, .Stores = {"s"}}),
       R"({"certFile":"c","keyFile":"k","stores":["s"]})"},
      {"duration as nanoseconds", MarshalJSON(RateLimit{.Period = types::Duration(2s)}), R"({"period":2000000000})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Reading JSON must not run SetDefaults. The text comes from a configuration already worked out,
// so a missing field means absent and must not turn into a default on the way in.
TEST(DynamicConfigurationTest, JSONReadingKeepsAbsentValuesAndGivesNoDefaults) {
  Configuration c;
  ASSERT_TRUE(UnmarshalJSON(
      R"({"http":{"services":{"s":{"loadBalancer":{"servers":[{"url":"u"}]}}},
          "middlewares":{"r":{"rateLimit":{"average":5}}}},"tcp":{"routers":{}}})",
      c));
  const auto& lb = *c.HTTP->Services.at("s")->LoadBalancer;
  EXPECT_FALSE(lb.PassHostHeader.has_value());
  EXPECT_EQ(lb.Servers[0].Scheme, "");
  const auto& rl = *c.HTTP->Middlewares.at("r")->RateLimit;
  // Only "average" was given, so burst and period stay at their zero values.
  EXPECT_EQ(rl.Burst, 0);
  EXPECT_EQ(rl.Period, types::Duration());
  // "routers":{} was in the text and gives a present empty map. "services" was not, so that map
  // stays absent.
  EXPECT_FALSE(c.TCP->Routers.IsNil());
  EXPECT_TRUE(c.TCP->Services.IsNil());
  EXPECT_FALSE(c.UDP.has_value());

  Configuration none;
  ASSERT_TRUE(UnmarshalJSON("{}", none));
  EXPECT_EQ(none, Configuration{});
}

TEST(DynamicConfigurationTest, EqualityTellsAbsentFromEmpty) {
  Configuration a;
  a.HTTP.emplace();
  Configuration b = a;
  EXPECT_EQ(a, b);
  // Both maps hold no entries, yet the sections now differ: a present empty map is not equal to an
  // absent one. The lists of the two routers below follow the same rule.
  b.HTTP->Routers = types::Map<std::optional<Router>>::Empty();
  EXPECT_NE(a, b);
  Router r1, r2;
  r2.EntryPoints = types::List<std::string>::Empty();
  EXPECT_NE(r1, r2);
}

TEST(DynamicConfigurationTest, DeepCopySharesNothing) {
  Configuration src = FullConfiguration();
  Configuration copy = src.DeepCopy();
  // The change goes several levels down, through section, map, optional record and list, so
  // sharing at any of these levels would show up as a third middleware in the source.
  copy.HTTP->Routers["api"]->Middlewares.push_back("extra");
  EXPECT_EQ(src.HTTP->Routers.at("api")->Middlewares.size(), 2u);
  EXPECT_TRUE(copy.HTTP->Routers.contains("absent"));
  EXPECT_FALSE(copy.HTTP->Routers.at("absent").has_value());
  copy.TLS->Options["modern"].CipherSuites.clear();
  EXPECT_EQ(src.TLS->Options.at("modern").CipherSuites.size(), 1u);
  // This is the free function template for optional records, not the member used above; none in
  // gives none out.
  EXPECT_FALSE(DeepCopy(std::optional<Configuration>()).has_value());
}

TEST(DynamicConfigurationTest, Mergeable) {
  ServersLoadBalancer a;
  a.SetDefaults();
  a.Servers = {Server{.URL = "a"}};
  ServersLoadBalancer b = a;
  b.Servers = {Server{.URL = "b"}};
  // The load balancers differ only in their servers, which does not stop a merge. The next check
  // shows that asking leaves the servers of `a` as they were.
  EXPECT_TRUE(a.Mergeable(b));
  EXPECT_EQ(a.Servers[0].URL, "a");
  b.HealthCheck = HealthCheck{.Interval = "1s"};
  a.HealthCheck = HealthCheck{.Interval = "2s"};
  // Both have a health check, but with intervals of 1s and 2s, so the settings conflict.
  EXPECT_FALSE(a.Mergeable(b));
  ServersLoadBalancer c, d;
  c.Sticky = Sticky{};
  EXPECT_FALSE(c.Mergeable(d));
  d.PassHostHeader = true;
  // An absent PassHostHeader does not match a present true, so absence is not treated as agreement
  // with whatever the other side holds.
  EXPECT_FALSE(ServersLoadBalancer{}.Mergeable(d));

  struct TCPCase {
    std::optional<int64_t> x, y;
    bool want;
  };
  // Termination delays must match exactly: 100 with 100 and absent with absent can merge, while
  // 100 with 200 and absent with 100 cannot.
  const TCPCase tcp[] = {
      {100, 200, false}, {std::nullopt, std::nullopt, true}, {std::nullopt, 100, false}, {100, 100, true}};
  for (const auto& t : tcp) {
    EXPECT_EQ(
        TCPServersLoadBalancer{.TerminationDelay = t.x}.Mergeable(TCPServersLoadBalancer{.TerminationDelay = t.y}),
        t.want);
  }
  // One side has a server and the other has none, and they still merge.
  EXPECT_TRUE(UDPServersLoadBalancer{.Servers = {UDPServer{.Address = "a"}}}.Mergeable(UDPServersLoadBalancer{}));
}

TEST(DynamicConfigurationTest, DefaultsAndHeaderTests) {
  OIDCAuth o;
  o.SetDefaults();
  // The whole text is compared, so a default that is changed, added or removed shows up here. The
  // "%s" in the cookie names is stored as it stands and not yet filled in.
  EXPECT_EQ(
      MarshalJSON(o),
      R"({"scopes":["openid"],"stateCookie":{"name":"%s-state","path":"/","maxAge":600,"sameSite":"lax","httpOnly":true},)"
      R"("session":{"name":"%s-session","path":"/","expiry":86400,"sameSite":"lax","httpOnly":true,"refresh":true,"sliding":true}})");
  // A criterion given in a file or labels is filled into this default record.
  DistributedInFlightReq inflight;
  inflight.SetDefaults();
  EXPECT_FALSE(inflight.SourceCriterion) << "a default requestHost would clash with a given requestHeaderName";
  Headers h;
  // The single-origin field does not count as a CORS setting on its own; the origin list set below
  // does.
  h.AccessControlAllowOrigin = "*";
  EXPECT_FALSE(h.HasCorsHeadersDefined());
  h.AccessControlAllowOriginList = {"*"};
  EXPECT_TRUE(h.HasCorsHeadersDefined());
  // One boolean that is on is enough to count as a secure-header setting. The free function also
  // takes a null pointer and answers false for it.
  Headers dev{.IsDevelopment = true};
  EXPECT_TRUE(dev.HasSecureHeadersDefined());
  EXPECT_FALSE(HasSecureHeadersDefined(nullptr));
  Headers custom;
  // Custom request headers count as custom headers only, so the two checks stay independent of
  // each other.
  custom.CustomRequestHeaders = {{"A", "b"}};
  EXPECT_FALSE(custom.HasSecureHeadersDefined());
  EXPECT_TRUE(custom.HasCustomHeadersDefined());
  Headers empty_maps;
  // Here presence is not enough: the map exists but has no entries, so there is no custom header
  // to apply.
  empty_maps.CustomRequestHeaders = types::Map<std::string>::Empty();
  EXPECT_FALSE(empty_maps.HasCustomHeadersDefined());
}

}  // namespace
}  // namespace engine::config::dynamic

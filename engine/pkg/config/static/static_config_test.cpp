/*
 * Checks the static configuration from entry point addresses up to the finished record: defaults,
 * the completion step, the resolver checks and decoding from TOML. The larger tests are tables
 * whose rows run in a loop under SCOPED_TRACE, so a failing row is identified in the output.
 * Completion and validation are exercised separately, each on a configuration built by hand, where
 * SetDefaults has not run unless a test calls it. The last two tests pin the names and order of
 * the decoded keys, so adding, renaming or moving a field means updating them.
 */
#include "engine/pkg/config/static/static_config.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/pkg/config/file/file.h"
#include "engine/pkg/log/log.h"

namespace engine::config::static_ {
namespace {

using namespace std::chrono_literals;

// The address is cut at the first slash: ":8125/UDP" gives host ":8125" and protocol "udp", in
// lower case, while no slash means "tcp". Everything after that slash counts as the protocol, so
// ":80/udp/x" is refused as "udp/x". GetAddress still returns the host when the protocol is
// invalid.
TEST(EntryPoint, AddressAndProtocol) {
  struct Case {
    std::string address;
    std::string host;
    std::string protocol;
    // Empty means the row must succeed; otherwise only the error text is compared and the protocol
    // column is ignored.
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {":80", ":80", "tcp"},
      {":8000/tcp", ":8000", "tcp"},
      {":8125/UDP", ":8125", "udp"},
      {":8125/udp", ":8125", "udp"},
      {":80/sctp", ":80", "", "invalid protocol: sctp"},
      {":80/udp/x", ":80", "", "invalid protocol: udp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EntryPoint ep{.Address = c.address};
    EXPECT_EQ(ep.GetAddress(), c.host);
    auto p = ep.GetProtocol();
    if (c.error.empty()) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, c.protocol);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().What(), c.error);
    }
  }
}

TEST(EntryPoint, Defaults) {
  EntryPoint ep;
  ep.SetDefaults();
  // Must stop the test here if a nested record is absent, because the lines below dereference all
  // three.
  ASSERT_TRUE(ep.Transport && ep.Transport->LifeCycle && ep.Transport->RespondingTimeouts);
  EXPECT_EQ(ep.Transport->LifeCycle->GraceTimeOut, types::Duration(10s));
  EXPECT_EQ(ep.Transport->LifeCycle->RequestAcceptGraceTimeout, types::Duration(0));
  EXPECT_EQ(ep.Transport->RespondingTimeouts->IdleTimeout, types::Duration(180s));
  EXPECT_EQ(ep.Transport->RespondingTimeouts->ReadTimeout, types::Duration(0));
  // Absent and empty differ: ProxyProtocol is left unset, whereas ForwardedHeaders is present but
  // equal to a freshly built record.
  EXPECT_FALSE(ep.ProxyProtocol);
  ASSERT_TRUE(ep.ForwardedHeaders);
  EXPECT_EQ(*ep.ForwardedHeaders, ForwardedHeaders{});

  RedirectEntryPoint r;
  r.SetDefaults();
  EXPECT_EQ(r.Scheme, "https");
  EXPECT_TRUE(r.Permanent);
  EXPECT_EQ(r.Priority, 2147483647);

  ForwardingTimeouts f;
  f.SetDefaults();
  EXPECT_EQ(f.DialTimeout, types::Duration(30s));
  EXPECT_EQ(f.ResponseHeaderTimeout, types::Duration(0));
  EXPECT_EQ(f.IdleConnTimeout, types::Duration(90s));

  // Dashboard is false by its initializer and becomes true only through SetDefaults, so a bare
  // API{} in the tables below has it off.
  API api;
  api.SetDefaults();
  EXPECT_TRUE(api.Dashboard);
  Tracing t;
  t.SetDefaults();
  EXPECT_EQ(t.ServiceName, "drovane");
}

// Sets just the two fields that decide whether ping needs the internal entry point; SetDefaults is
// not called.
ping::Handler Ping(std::string ep, bool manual) {
  ping::Handler h;
  h.EntryPoint = std::move(ep);
  h.ManualRouting = manual;
  return h;
}

// "http" on :80 is made only when no entry point is declared. "drovane" is made when the insecure
// API, the insecure REST provider, or non-manual ping or Prometheus routed to it needs one, and a
// declared one is never replaced.
TEST(SetEffectiveConfiguration, EntryPoints) {
  struct Case {
    std::string name;
    Configuration config;
    // Compared as a whole map, so an entry point that should not have been made fails the row just
    // as a missing one does.
    std::map<std::string, std::string> want;  // name -> address
  };
  EntryPoints two;
  two.Items().emplace("web", EntryPoint{.Address = ":81"});
  two.Items().emplace("websecure", EntryPoint{.Address = ":443"});
  // :9999 differs from both addresses the completion step can pick, so overwriting the declared
  // entry point would show.
  EntryPoints own;
  own.Items().emplace("drovane", EntryPoint{.Address = ":9999"});
  types::Metrics prom_internal{.Prometheus = types::Prometheus{.EntryPoint = "drovane"}};
  types::Metrics prom_manual{.Prometheus = types::Prometheus{.EntryPoint = "drovane", .ManualRouting = true}};
  // When REST and ping both need the internal entry point, the loopback address wins over ":8080";
  // otherwise enabling ping would expose the REST provider's PUT to other hosts.
  const std::vector<Case> cases = {
      {"none", {}, {{"http", ":80"}}},
      {"insecure api",
       {.EntryPoints = two, .API = API{.Insecure = true}},
       {{"web", ":81"}, {"websecure", ":443"}, {"drovane", ":8080"}}},
      {"secure api", {.EntryPoints = two, .API = API{}}, {{"web", ":81"}, {"websecure", ":443"}}},
      {"own internal kept", {.EntryPoints = own, .API = API{.Insecure = true}}, {{"drovane", ":9999"}}},
      {"ping",
       {.EntryPoints = two, .Ping = Ping("drovane", false)},
       {{"web", ":81"}, {"websecure", ":443"}, {"drovane", ":8080"}}},
      {"ping manual", {.EntryPoints = two, .Ping = Ping("drovane", true)}, {{"web", ":81"}, {"websecure", ":443"}}},
      {"ping elsewhere", {.EntryPoints = two, .Ping = Ping("web", false)}, {{"web", ":81"}, {"websecure", ":443"}}},
      {"prometheus",
       {.EntryPoints = two, .Metrics = prom_internal},
       {{"web", ":81"}, {"websecure", ":443"}, {"drovane", ":8080"}}},
      {"prometheus manual", {.EntryPoints = two, .Metrics = prom_manual}, {{"web", ":81"}, {"websecure", ":443"}}},
      {"insecure rest on loopback",
       {.EntryPoints = two, .Providers = Providers{.Rest = RestProvider{.Insecure = true}}},
       {{"web", ":81"}, {"websecure", ":443"}, {"drovane", "127.0.0.1:8080"}}},
      {"insecure rest keeps loopback beside ping",
       {.EntryPoints = two,
        .Providers = Providers{.Rest = RestProvider{.Insecure = true}},
        .Ping = Ping("drovane", false)},
       {{"web", ":81"}, {"websecure", ":443"}, {"drovane", "127.0.0.1:8080"}}},
      {"own internal kept beside insecure rest",
       {.EntryPoints = own, .Providers = Providers{.Rest = RestProvider{.Insecure = true}}},
       {{"drovane", ":9999"}}},
  };
  // Copied by value because the completion step changes the configuration in place and the table
  // is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.config.SetEffectiveConfiguration();
    std::map<std::string, std::string> got;
    for (const auto& [name, ep] : c.config.EntryPoints) got[name] = ep.Address;
    EXPECT_EQ(got, c.want);
    for (const auto& [name, ep] : c.config.EntryPoints) {
      // Only the "none" row gets here: the entry point made for it must carry the same timeouts as
      // SetDefaults gives, not just an address.
      if (c.want.size() == 1 && name == "http") {
        ASSERT_TRUE(ep.Transport && ep.Transport->LifeCycle);
        EXPECT_EQ(ep.Transport->LifeCycle->GraceTimeOut, types::Duration(10s));
        EXPECT_EQ(ep.Transport->RespondingTimeouts->IdleTimeout, types::Duration(180s));
      }
    }
  }
}

TEST(SetEffectiveConfiguration, ProvidersAndACME) {
  Configuration c;
  // An unset Docker interval and a negative Rancher one must both end up as 15 seconds, the first
  // held as a Duration and the second as a plain number.
  c.Providers = Providers{.Docker = DockerProvider{}, .Rancher = RancherProvider{.RefreshSeconds = -1}};
  // The CA server is empty here since SetDefaults was not called, which is the case that falls
  // back to the production directory.
  c.CertificatesResolvers.Items().emplace("le", CertificateResolver{ACMEConfiguration{}});
  c.CertificatesResolvers.Items().emplace("custom",
                                          CertificateResolver{ACMEConfiguration{.CAServer = "https://ca.test/dir"}});
  c.CertificatesResolvers.Items().emplace(
      "v1", CertificateResolver{ACMEConfiguration{.CAServer = "https://acme-v01.api.letsencrypt.org/directory"}});
  c.CertificatesResolvers.Items().emplace(
      "staging",
      CertificateResolver{ACMEConfiguration{.CAServer = "https://acme-staging.api.letsencrypt.org/directory"}});
  // A resolver without ACME settings must pass through untouched rather than gain a record.
  c.CertificatesResolvers.Items().emplace("none", CertificateResolver{});
  // The logger is shared by the whole process, so it is saved, replaced before the call under test
  // and put back right after. Timestamps are off so that lines can be compared exactly.
  auto saved = log::WithoutContext();
  auto sink = std::make_shared<log::MemorySink>();
  log::SetLogger(log::Logger::New({.sink = sink, .timestamps = false}));
  c.SetEffectiveConfiguration();
  log::SetLogger(saved);
  // "staging" is expected before "v1" although it was added later: the order follows the resolver
  // names. Only the two version 1 servers warn; the empty and custom ones stay silent. The host
  // part is swapped and the trailing "directory" remains.
  const std::vector<std::string> warnings = {
      "level=warning msg=\"The CA server \\\"https://acme-staging.api.letsencrypt.org/directory\\\" refers to a v01 "
      "endpoint of the ACME API, please change to \\\"https://acme-staging-v02.api.letsencrypt.org/directory\\\". "
      "Fallback to \\\"https://acme-staging-v02.api.letsencrypt.org/directory\\\".\"\n",
      "level=warning msg=\"The CA server \\\"https://acme-v01.api.letsencrypt.org/directory\\\" refers to a v01 "
      "endpoint of the ACME API, please change to \\\"https://acme-v02.api.letsencrypt.org/directory\\\". "
      "Fallback to \\\"https://acme-v02.api.letsencrypt.org/directory\\\".\"\n",
  };
  EXPECT_EQ(sink->Lines(), warnings);
  EXPECT_EQ(c.Providers->Docker->SwarmModeRefreshSeconds, types::Duration(15s));
  EXPECT_EQ(c.Providers->Rancher->RefreshSeconds, 15);
  auto& r = c.CertificatesResolvers.Items();
  EXPECT_EQ(r["le"].ACME->CAServer, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(r["custom"].ACME->CAServer, "https://ca.test/dir");
  EXPECT_EQ(r["v1"].ACME->CAServer, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(r["staging"].ACME->CAServer, "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_FALSE(r["none"].ACME);

  // An interval that is already set, here 5 seconds, must survive completion.
  Configuration keep;
  keep.Providers = Providers{.Docker = DockerProvider{.SwarmModeRefreshSeconds = types::Duration(5s)}};
  keep.SetEffectiveConfiguration();
  EXPECT_EQ(keep.Providers->Docker->SwarmModeRefreshSeconds, types::Duration(5s));
}

// Each resolver with ACME settings needs a storage location, and all of them must share one email.
// Completion is not run first, so an empty CA server is no error here.
TEST(ValidateConfiguration, CertificateResolvers) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<ACMEConfiguration>>> resolvers;
    std::string error;
  };
  // With emails x@test on "a" and y@test on "b", the error names "b", the resolver that departs
  // from the earlier one. The row without ACME has no storage either, yet passes because such
  // resolvers are skipped.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one", {{"a", ACMEConfiguration{.Email = "x@test", .Storage = "acme.json"}}}, ""},
      {"same email",
       {{"a", ACMEConfiguration{.Email = "x@test", .Storage = "a.json"}},
        {"b", ACMEConfiguration{.Email = "x@test", .Storage = "b.json"}}},
       ""},
      {"no acme skipped", {{"a", std::nullopt}}, ""},
      {"no storage",
       {{"a", ACMEConfiguration{.Email = "x@test"}}},
       "unable to initialize certificates resolver \"a\" with no storage location for the certificates"},
      {"different emails",
       {{"a", ACMEConfiguration{.Email = "x@test", .Storage = "a.json"}},
        {"b", ACMEConfiguration{.Email = "y@test", .Storage = "b.json"}}},
       "unable to initialize certificates resolver \"b\", all the acme resolvers must use the same email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration conf;
    for (const auto& [name, acme] : c.resolvers)
      conf.CertificatesResolvers.Items().emplace(name, CertificateResolver{acme});
    auto st = conf.ValidateConfiguration();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

// A back-end section given in a file holds that back-end's own record, with its own defaults
// under what the file sets; back-ends not given stay absent.
TEST(StaticConfiguration, TracingBackendsFromFile) {
  Configuration c;
  auto st = file::DecodeContent(R"([tracing]
  serviceName = "svc"
  [tracing.jaeger]
    samplingType = "probabilistic"
  [tracing.zipkin]
)",
                                ".toml", parser::Ref(c));
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(c.Tracing);
  EXPECT_EQ(c.Tracing->ServiceName, "svc");
  ASSERT_TRUE(c.Tracing->Jaeger);
  // The expected record takes its defaults first and the file's value second, the same layering
  // the decoder must produce. Comparing whole records also catches a default lost along the way.
  tracing::jaeger::Config jaeger;
  jaeger.SetDefaults();
  jaeger.SamplingType = "probabilistic";
  EXPECT_EQ(*c.Tracing->Jaeger, jaeger);
  // The zipkin table is empty in the file, but naming it is enough to create the record with its
  // defaults.
  ASSERT_TRUE(c.Tracing->Zipkin);
  tracing::zipkin::Config zipkin;
  zipkin.SetDefaults();
  EXPECT_EQ(*c.Tracing->Zipkin, zipkin);
  EXPECT_FALSE(c.Tracing->Datadog || c.Tracing->Instana || c.Tracing->Haystack || c.Tracing->Elastic);

  const auto& type = parser::TypeOf<static_::Tracing>();
  std::vector<std::string> keys;
  for (const auto& f : type.Record().fields) keys.push_back(f.tags.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serviceName", "spanNameLimit", "jaeger", "zipkin", "datadog", "instana",
                                            "haystack", "elastic"}));
}

TEST(StaticConfiguration, FieldKeys) {
  const auto& type = parser::TypeOf<Configuration>();
  std::vector<std::string> keys;
  for (const auto& f : type.Record().fields) keys.push_back(f.tags.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"global", "serversTransport", "entryPoints", "providers", "api", "metrics",
                                      "ping", "log", "accessLog", "tracing", "hostResolver", "certificatesResolvers"}));
  // The lookup uses the member name "API", not the key "api" listed above. The assertion guards
  // the pointer before its tags are read.
  const auto* api = type.Record().FindByName("API");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->tags.label, "allowEmpty");
}

}  // namespace
}  // namespace engine::config::static_

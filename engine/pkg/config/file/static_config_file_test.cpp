// The static configuration as users write it: the same settings in TOML and YAML decode into
// the same records, with the defaults of every record the file creates.
#include <gtest/gtest.h>

#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/static/static_config.h"

namespace engine::config::file {
namespace {

using namespace std::chrono_literals;
using StaticConfiguration = static_::Configuration;

// Sets only some fields of the records it creates, so that ExpectSample can tell values from the
// text apart from defaults. The empty providers.docker table is deliberate input: its header alone
// must create the section. Keep this text in step with kYAML, since the results are compared with
// each other.
constexpr const char* kTOML = R"X(
[global]
  checkNewVersion = true

[entryPoints.web]
  address = ":8080"
  [entryPoints.web.transport.lifeCycle]
    graceTimeOut = "3s"
  [entryPoints.web.proxyProtocol]
    trustedIPs = ["127.0.0.1/32", "10.0.0.0/8"]
  [entryPoints.web.http]
    middlewares = ["auth@file"]
[entryPoints.dns]
  address = ":5353/udp"

[providers]
  providersThrottleDuration = "2s"
  [providers.docker]

[api]
  insecure = true

[log]
  level = "DEBUG"

[accessLog]
  format = "json"
  [accessLog.fields.headers.names]
    User-Agent = "keep"

[metrics.prometheus]
  buckets = [0.1, 0.5]

[certificatesResolvers.le.acme]
  email = "ops@example.com"
  storage = "acme.json"
)X";

// The same settings as kTOML. An empty section has to be written `{}` here, because a bare
// `docker:` would be a null and not an empty mapping.
constexpr const char* kYAML = R"X(
global:
  checkNewVersion: true
entryPoints:
  web:
    address: ":8080"
    transport:
      lifeCycle:
        graceTimeOut: 3s
    proxyProtocol:
      trustedIPs: ["127.0.0.1/32", "10.0.0.0/8"]
    http:
      middlewares: ["auth@file"]
  dns:
    address: ":5353/udp"
providers:
  providersThrottleDuration: 2s
  docker: {}
api:
  insecure: true
log:
  level: DEBUG
accessLog:
  format: json
  fields:
    headers:
      names:
        User-Agent: keep
metrics:
  prometheus:
    buckets: [0.1, 0.5]
certificatesResolvers:
  le:
    acme:
      email: ops@example.com
      storage: acme.json
)X";

// Checks one decoded sample, whichever format it came from. Pointers and optionals are asserted
// before they are dereferenced. An ASSERT returns from this helper only, so the calling test goes
// on after a failure here.
void ExpectSample(const StaticConfiguration& c) {
  ASSERT_TRUE(c.Global);
  EXPECT_TRUE(c.Global->CheckNewVersion);

  const auto& web = c.EntryPoints.at("web");
  EXPECT_EQ(web.Address, ":8080");
  // The text names lifeCycle but not respondingTimeouts. The latter must exist all the same,
  // created together with the transport record.
  ASSERT_TRUE(web.Transport && web.Transport->LifeCycle && web.Transport->RespondingTimeouts);
  EXPECT_EQ(web.Transport->LifeCycle->GraceTimeOut, types::Duration(3s));
  EXPECT_EQ(web.Transport->RespondingTimeouts->IdleTimeout, types::Duration(180s)) << "entry point defaults";
  ASSERT_TRUE(web.ProxyProtocol);
  EXPECT_EQ(web.ProxyProtocol->TrustedIPs.Items(), (std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8"}));
  EXPECT_EQ(web.HTTP.Middlewares.Items(), (std::vector<std::string>{"auth@file"}));
  // The protocol is not a setting of its own: it is taken from the address, where ":5353/udp"
  // gives "udp".
  EXPECT_EQ(*c.EntryPoints.at("dns").GetProtocol(), "udp");

  ASSERT_TRUE(c.Providers);
  EXPECT_EQ(c.Providers->ProvidersThrottleDuration, types::Duration(2s));
  EXPECT_TRUE(c.Providers->Docker) << "an empty section turns the provider on";
  // The counterpart of docker: a provider that the text does not mention stays unset.
  EXPECT_FALSE(c.Providers->Rest);

  ASSERT_TRUE(c.API);
  EXPECT_TRUE(c.API->Insecure);
  EXPECT_TRUE(c.API->Dashboard) << "the API record's default";

  ASSERT_TRUE(c.Log);
  EXPECT_EQ(c.Log->Level, "DEBUG");
  ASSERT_TRUE(c.AccessLog && c.AccessLog->Fields && c.AccessLog->Fields->Headers);
  EXPECT_EQ(c.AccessLog->Format, "json");
  EXPECT_EQ(c.AccessLog->Fields->DefaultMode, "keep") << "access-log defaults";
  EXPECT_EQ(c.AccessLog->Fields->Headers->DefaultMode, "drop");
  // The default for headers is "drop", so "keep" can only come from the entry for this name, which
  // takes precedence.
  EXPECT_EQ(c.AccessLog->Fields->KeepHeader("User-Agent"), "keep");

  ASSERT_TRUE(c.Metrics && c.Metrics->Prometheus);
  // The doubles are compared exactly, so 0.1 in the text must decode to the same double as the
  // literal 0.1 in this code.
  EXPECT_EQ(c.Metrics->Prometheus->Buckets.Items(), (std::vector<double>{0.1, 0.5}));
  EXPECT_TRUE(c.Metrics->Prometheus->AddEntryPointsLabels) << "Prometheus defaults";
  EXPECT_EQ(c.Metrics->Prometheus->EntryPoint, "drovane");

  const auto& le = c.CertificatesResolvers.at("le");
  ASSERT_TRUE(le.ACME);
  EXPECT_EQ(le.ACME->Email, "ops@example.com");
  EXPECT_EQ(le.ACME->Storage, "acme.json");
}

// Each format is first held against the expected values, so that a mistake common to both decoders
// is not hidden by the two results being equal.
TEST(StaticConfigurationFileTest, TOMLAndYAMLGiveTheSameRecords) {
  StaticConfiguration from_toml;
  auto st = DecodeContent(kTOML, ".toml", parser::Ref(from_toml));
  ASSERT_TRUE(st) << st.error().What();
  ExpectSample(from_toml);

  StaticConfiguration from_yaml;
  st = DecodeContent(kYAML, ".yaml", parser::Ref(from_yaml));
  ASSERT_TRUE(st) << st.error().What();
  ExpectSample(from_yaml);

  // Compares the two results through the records' own operator==, instead of only the fields
  // picked out in ExpectSample.
  EXPECT_EQ(from_toml, from_yaml);
}

// An error has to lead the user to the spot, so the message must contain the unknown key or the
// value that could not be parsed.
TEST(StaticConfigurationFileTest, BadInputNamesTheKeyOrValue) {
  // Extension, text, and the piece to look for in the message. The full wording is left open here,
  // unlike in the Errors test of the file decoder.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {".toml", "[entryPoints.web]\naddress = \":80\"\nunknown = 1\n", "unknown"},
      {".yaml", "log:\n  levell: DEBUG\n", "levell"},
      {".yaml", "entryPoints:\n  web:\n    transport:\n      lifeCycle:\n        graceTimeOut: soon\n", "soon"},
      {".toml", "[api]\ninsecure = \"maybe\"\n", "maybe"},
      {".toml", "[entryPoints.web\n", ""},
  };
  for (const auto& [ext, content, names] : cases) {
    StaticConfiguration c;
    auto st = DecodeContent(content, ext, parser::Ref(c));
    ASSERT_FALSE(st) << content;
    EXPECT_NE(st.error().What().find(names), std::string::npos) << st.error().What();
  }
}

}  // namespace
}  // namespace engine::config::file

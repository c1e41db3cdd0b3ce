/*
 * Runs configuration texts through DecodeContent and checks the records it fills or the error it
 * returns. Two tests walk tables of YAML and TOML snippets against the small testrec records, one
 * for inputs that decode and one for inputs that must fail. Between them, a larger sample in both
 * formats goes into the real dynamic configuration and has to meet a single set of expectations.
 * Decoding starts from a fresh record for each text, so no case can lean on values left by
 * another.
 */
#include "engine/pkg/config/file/file.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::file {
namespace {

using testrec::Configuration;

// One text that must decode. The check runs only after decoding succeeded, so it may go straight
// to the records; the name appears in the failure output.
struct Case {
  std::string name;
  std::string ext;
  std::string content;
  std::function<void(const Configuration&)> check;
};

// For the tls section, an empty mapping and `true` both create the record, while `false` leaves it
// unset even when the router has other fields. A tls key with no value at all is a null and
// belongs to the failing inputs in the Errors test.
TEST(FileDecodeTest, TOMLAndYAML) {
  const std::vector<Case> cases = {
      {"toml routers and services", ".toml", R"X(
[http.routers.web]
  rule = "Host(`a`)"
  entryPoints = ["web", "websecure"]
  priority = 3.0
  [http.routers.web.tls]
    certResolver = "le"
[http.services.s.loadBalancer]
  [[http.services.s.loadBalancer.servers]]
    url = "http://a"
  [[http.services.s.loadBalancer.servers]]
    url = "http://b"
)X",
       [](const Configuration& c) {
         const auto& r = c.HTTP->Routers.at("web");
         EXPECT_EQ(r.Rule, "Host(`a`)");
         EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
         // A float is accepted for an integer field when it has no fraction: 3.0 is turned into
         // the text "3" and then parsed. The Errors test holds the other side, where 2.5 is
         // refused.
         EXPECT_EQ(r.Priority, 3) << "3.0 becomes \"3\"";
         EXPECT_EQ(r.TLS->CertResolver, "le");
         const auto& lb = *c.HTTP->Services.at("s").LoadBalancer;
         // The size is asserted before indexing, because reading past the end of the list would be
         // undefined. This ASSERT leaves only the lambda, not the test.
         ASSERT_EQ(lb.Servers.size(), 2u);
         EXPECT_EQ(lb.Servers[0].URL, "http://a");
         EXPECT_EQ(lb.Servers[1].URL, "http://b");
         // Neither server sets a scheme. Looking at the second one shows that defaults are applied
         // per list element and not just to the first.
         EXPECT_EQ(lb.Servers[1].Scheme, "http") << "each server gets its defaults";
         EXPECT_EQ(lb.PassHostHeader, std::optional<bool>(true));
       }},
      {"toml top-level table in upper case", ".toml", "[HTTP.routers.r]\nrule = \"x\"\n",
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Routers.at("r").Rule, "x"); }},
      {"toml unknown top-level keys are ignored", ".toml", "[providers]\nx = 1\n",
       [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"empty content", ".toml", "", [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"yaml routers, servers and durations", ".yaml", R"X(
http:
  routers:
    web:
      rule: Host(`a`)
      entryPoints: [web, websecure]
      tls: {}
  services:
    s:
      loadBalancer:
        servers:
          - url: http://a
        healthCheck:
          interval: 1m30s
)X",
       [](const Configuration& c) {
         const auto& r = c.HTTP->Routers.at("web");
         EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
         // `tls: {}` sets no field, yet the section exists afterwards: being present is what
         // counts.
         EXPECT_TRUE(r.TLS.has_value());
         const auto& lb = *c.HTTP->Services.at("s").LoadBalancer;
         ASSERT_EQ(lb.Servers.size(), 1u);
         EXPECT_EQ(lb.Servers[0].URL, "http://a");
         // 1m30s is 60 + 30 = 90 seconds, and 90 times 1,000,000,000 gives the nanoseconds
         // expected here.
         EXPECT_EQ(lb.HealthCheck->Interval.Nanoseconds(), 90'000'000'000);
       }},
      {"yaml allowEmpty section given true", ".yml", "http:\n  routers:\n    r:\n      tls: true\n",
       [](const Configuration& c) { EXPECT_TRUE(c.HTTP->Routers.at("r").TLS.has_value()); }},
      {"yaml allowEmpty section given false", ".yml", "http:\n  routers:\n    r:\n      tls: false\n      rule: x\n",
       [](const Configuration& c) { EXPECT_FALSE(c.HTTP->Routers.at("r").TLS.has_value()); }},
      {"yaml quoted number stays text", ".yaml", "http:\n  routers:\n    r:\n      rule: \"007\"\n",
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Routers.at("r").Rule, "007"); }},
      {"yaml plain scalars resolve by the core schema; other first letters stay texts", ".yaml",
       "http:\n  routers:\n    a: {rule: e5}\n    b: {rule: 0x1F}\n    c: {rule: +7}\n    d: {rule: Nullx}\n"
       "    e: {rule: TRUE}\n    f: {rule: nulls}\n    g: {rule: ~x}\n    h: {rule: -.inf}\n    i: {rule: x1}\n",
       [](const Configuration& c) {
         // The values that change are the ones read as typed scalars and written back as text:
         // 0x1F is 1*16 + 15 = 31, +7 loses its sign, TRUE becomes lower case and -.inf becomes
         // "-inf". The rest begin like a number, a null or a tilde but match none of those forms
         // as a whole, so they must come through untouched.
         const std::vector<std::pair<std::string, std::string>> want = {{"a", "e5"},    {"b", "31"},   {"c", "7"},
                                                                        {"d", "Nullx"}, {"e", "true"}, {"f", "nulls"},
                                                                        {"g", "~x"},    {"h", "-inf"}, {"i", "x1"}};
         for (const auto& [name, rule] : want) EXPECT_EQ(c.HTTP->Routers.at(name).Rule, rule) << name;
       }},
      {"yaml map keys differing only in letter case are different entries", ".yaml",
       "http:\n  routers:\n    web:\n      rule: lower\n    Web:\n      rule: upper\n",
       [](const Configuration& c) {
         // Letter case is kept in map keys, which are user data. It does not matter in field
         // names: the TOML case above reaches the same HTTP field through "[HTTP.routers.r]".
         ASSERT_EQ(c.HTTP->Routers.size(), 2u);
         EXPECT_EQ(c.HTTP->Routers.at("web").Rule, "lower");
         EXPECT_EQ(c.HTTP->Routers.at("Web").Rule, "upper");
       }},
      {"yaml map key given twice: the last entry starts afresh", ".yaml",
       "http:\n  routers:\n    r:\n      rule: first\n      priority: 5\n    r:\n      rule: second\n",
       [](const Configuration& c) {
         // The YAML tree keeps both entries, so it is the filling of the map that lets the last
         // one win. The entries are not merged: priority 5 was set only in the first, and the
         // result is back at 0.
         ASSERT_EQ(c.HTTP->Routers.size(), 1u);
         EXPECT_EQ(c.HTTP->Routers.at("r").Rule, "second");
         EXPECT_EQ(c.HTTP->Routers.at("r").Priority, 0) << "nothing kept of the first entry";
       }},
      {"yaml ten tables keep file order", ".yaml",
       [] {
         // Eleven entries are needed to reach the two-digit index 10. If indices were sorted as
         // text, "10" would come before "2" and d10 would turn up in third place.
         std::string s = "http:\n  routers:\n    r:\n      tls:\n        domains:\n";
         for (int i = 0; i < 11; ++i) s += "          - main: d" + std::to_string(i) + "\n";
         return s;
       }(),
       [](const Configuration& c) {
         const auto& d = c.HTTP->Routers.at("r").TLS->Domains;
         ASSERT_EQ(d.size(), 11u);
         for (int i = 0; i < 11; ++i) EXPECT_EQ(d[i].Main, "d" + std::to_string(i));
       }},
  };
  for (const Case& c : cases) {
    Configuration cfg;
    auto st = DecodeContent(c.content, c.ext, parser::Ref(cfg));
    // Stops the test on a decoding error, since the check would otherwise dereference sections
    // that were never filled.
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
    c.check(cfg);
    // An ASSERT inside a check returns from the lambda alone, so the loop would carry on. Asking
    // for the failure state here ends the run at the first bad case and prints its name.
    if (::testing::Test::HasFailure()) FAIL() << c.name;
  }
}

// The two texts carry the same settings, so a change to one needs the same change in the other and
// in the shared expectations below.
TEST(FileDecodeTest, DynamicConfigurationFromYAMLAndTOML) {
  const std::string yaml = R"X(
http:
  routers:
    api:
      rule: PathPrefix(`/api`)
      service: api
      middlewares: [chain]
  middlewares:
    chain:
      chain:
        middlewares: [a, b]
  services:
    api:
      loadBalancer:
        servers:
          - url: http://127.0.0.1:8080
tcp:
  routers:
    db:
      rule: HostSNI(`*`)
      tls:
        passthrough: true
udp:
  services:
    dns:
      loadBalancer:
        servers:
          - address: 127.0.0.1:53
tls:
  certificates:
    - certFile: a.pem
      keyFile: a.key
      stores: [default]
  stores:
    default:
      defaultCertificate:
        certFile: d.pem
)X";
  const std::string toml = R"X(
[http.routers.api]
  rule = "PathPrefix(`/api`)"
  service = "api"
  middlewares = ["chain"]
[http.middlewares.chain.chain]
  middlewares = ["a", "b"]
[[http.services.api.loadBalancer.servers]]
  url = "http://127.0.0.1:8080"
[tcp.routers.db]
  rule = "HostSNI(`*`)"
  [tcp.routers.db.tls]
    passthrough = true
[[udp.services.dns.loadBalancer.servers]]
  address = "127.0.0.1:53"
[[tls.certificates]]
  certFile = "a.pem"
  keyFile = "a.key"
  stores = ["default"]
[tls.stores.default.defaultCertificate]
  certFile = "d.pem"
)X";
  // Both pairs deduce to a const char* and a std::string, as class template deduction decays the
  // literals. The braced list needs that common type.
  for (const auto& [ext, content] : {std::pair{".yaml", yaml}, std::pair{".toml", toml}}) {
    dynamic::Configuration c;
    auto st = DecodeContent(content, ext, parser::Ref(c));
    ASSERT_TRUE(st.has_value()) << ext << ": " << st.error().What();
    // Router, service and middleware entries of the dynamic configuration are dereferenced to
    // reach the record, unlike those of the testrec maps above. TLS stores are held directly.
    const auto& r = *c.HTTP->Routers.at("api");
    EXPECT_EQ(r.Rule, "PathPrefix(`/api`)") << ext;
    EXPECT_EQ(r.Middlewares.Items(), std::vector<std::string>{"chain"}) << ext;
    // In the text the first "chain" is the name the user picked and the second selects the kind of
    // middleware.
    EXPECT_EQ(c.HTTP->Middlewares.at("chain")->Chain->Middlewares.Items(), (std::vector<std::string>{"a", "b"}));
    const auto& lb = *c.HTTP->Services.at("api")->LoadBalancer;
    ASSERT_EQ(lb.Servers.size(), 1u) << ext;
    EXPECT_EQ(lb.Servers[0].URL, "http://127.0.0.1:8080");
    EXPECT_EQ(lb.PassHostHeader, std::optional<bool>(true)) << ext << ": defaults";
    EXPECT_TRUE(c.TCP->Routers.at("db")->TLS->Passthrough) << ext;
    EXPECT_EQ(c.UDP->Services.at("dns")->LoadBalancer->Servers[0].Address, "127.0.0.1:53");
    ASSERT_EQ(c.TLS->Certificates.size(), 1u) << ext;
    // certFile and keyFile stand directly in the list item next to stores, yet they land in the
    // nested Certificate record. The text has no level of its own for that record.
    EXPECT_EQ(c.TLS->Certificates[0]->Certificate.CertFile.String(), "a.pem") << ext;
    EXPECT_EQ(c.TLS->Certificates[0]->Stores.Items(), std::vector<std::string>{"default"});
    EXPECT_EQ(c.TLS->Stores.at("default").DefaultCertificate->CertFile.String(), "d.pem");
  }
}

TEST(FileDecodeTest, Errors) {
  // Extension, text and the whole expected message. Unknown keys below the top level are errors,
  // as "rules" and "server" show, although unknown top-level tables are ignored. For priority, 2.5
  // is first written as "2.500000" and only then fails to parse as an integer.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {".TOML", "", "unsupported file extension: .TOML"},
      {".json", "{}", "unsupported file extension: .json"},
      {".yaml", "http:\n  routers:\n    r:\n      tls:\n", "field tls uses unsupported type: invalid"},
      {".toml", "[http.routers.r]\nrule = 1979-05-27T07:32:00Z\n", "field rule uses unsupported type: struct"},
      {".toml", "[http.routers.r]\nentryPoints = [[\"a\"], [\"b\"]]\n", "unsupported simple value type: slice"},
      {".toml", "[http.routers.r]\npriority = 2.5\n", "parsing \"2.500000\" for priority: invalid syntax"},
      {".toml", "[http.routers.r]\nrules = \"x\"\n", "field not found, node: rules"},
      {".toml", "[http.services.s.loadBalancer]\nserver = [{url = \"x\"}]\n", "field not found, node: server"},
      {".toml", "[http\n", "toml: Error while parsing table header: expected ']', saw '\\n' (line 1, column 6)"},
  };
  for (const auto& [ext, content, want] : cases) {
    Configuration cfg;
    auto st = DecodeContent(content, ext, parser::Ref(cfg));
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().What(), want);
  }
  Configuration cfg;
  // Only the start of the message is compared, because what follows is the position and wording
  // that libyaml supplies.
  auto st = DecodeContent("http: [a\n", ".yaml", parser::Ref(cfg));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("yaml: error at line")) << st.error().What();
}

}  // namespace
}  // namespace engine::config::file

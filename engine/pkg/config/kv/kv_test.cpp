/*
 * Runs key-value pairs through Decode into a small test record and into the full dynamic
 * configuration. The table cases cover how paths are filtered, split and indexed; the larger test
 * covers several sections at once; the last one pins down exact error texts. Keys are written
 * mostly in lower case, so matching them to fields regardless of case is exercised throughout.
 */
#include "engine/pkg/config/kv/kv.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::kv {
namespace {

using testrec::Configuration;

// `check` inspects the record after a successful decode; `name` identifies the case when it fails.
struct Case {
  std::string name;
  std::vector<Pair> pairs;
  std::function<void(const Configuration&)> check;
};

// The two doubled-slash cases differ by where the filter ends. "drovane//http" does not begin with
// "drovane/http" and is ignored, while "drovane/http//routers" does, and its empty segment is
// dropped when the key is split.
TEST(KVDecodeTest, PathsIntoDynamicRecords) {
  const std::vector<Case> cases = {
      {"numbered keys are list elements",
       {{"drovane/http/routers/r/entrypoints/1", "websecure"}, {"drovane/http/routers/r/entrypoints/0", "web"}},
       [](const Configuration& c) {
         // The pairs arrive with element 1 first; the order expected here comes from sorting the
         // keys.
         EXPECT_EQ(c.HTTP->Routers.at("r").EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
       }},
      {"numbered sub-paths are records created with defaults",
       {{"drovane/http/services/s/loadbalancer/servers/0/url", "http://a"}},
       [](const Configuration& c) {
         const auto& lb = *c.HTTP->Services.at("s").LoadBalancer;
         ASSERT_EQ(lb.Servers.size(), 1u);
         EXPECT_EQ(lb.Servers[0].URL, "http://a");
         // Only the URL was given, so the scheme shows that a server created from an index
         // receives its defaults.
         EXPECT_EQ(lb.Servers[0].Scheme, "http");
       }},
      {"a router named by digits is keyed as an index",
       {{"drovane/http/routers/42/rule", "x"}},
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Routers.at("[42]").Rule, "x"); }},
      {"a doubled slash at the root falls outside the filters",
       {{"drovane//http/routers/r/rule", "x"}},
       [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"a doubled slash further down counts as one",
       {{"drovane/http//routers/r/rule", "x"}},
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Routers.at("r").Rule, "x"); }},
      {"keys outside the record's fields are ignored",
       {{"drovane/providers/x", "y"}, {"other/http/routers/r/rule", "x"}},
       [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"the tls section is reachable",
       {{"drovane/tls/certificates/0", "a.pem"}},
       [](const Configuration& c) { EXPECT_EQ(c.TLS->Certificates.Items(), std::vector<std::string>{"a.pem"}); }},
  };
  for (const Case& c : cases) {
    Configuration cfg;
    // Decode sorts the list it is given, so each case works on its own copy.
    std::vector<Pair> pairs = c.pairs;
    auto st = Decode(pairs, parser::Ref(cfg), "drovane");
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
    c.check(cfg);
    // A failed EXPECT inside `check` does not say which case it belongs to; stopping here adds the
    // name.
    if (::testing::Test::HasFailure()) FAIL() << c.name;
  }
}

// The entrypoints keys end in digits and are joined into "web,websecure". The server keys end in
// "url", so their digits stay as indexes and give two separate records.
TEST(KVDecodeTest, DynamicConfiguration) {
  std::vector<Pair> pairs = {
      {"drovane/http/routers/r/entrypoints/0", "web"},
      {"drovane/http/routers/r/entrypoints/1", "websecure"},
      {"drovane/http/routers/r/rule", "Host(`a`)"},
      {"drovane/http/routers/r/tls", "true"},
      {"drovane/http/services/s/loadbalancer/servers/0/url", "http://127.0.0.1:8080"},
      {"drovane/http/services/s/loadbalancer/servers/1/url", "http://127.0.0.1:8081"},
      {"drovane/tcp/services/t/loadbalancer/terminationdelay", "-1"},
      {"drovane/tls/stores/default/defaultcertificate/certfile", "d.pem"},
  };
  dynamic::Configuration c;
  auto st = Decode(pairs, parser::Ref(c), "drovane");
  ASSERT_TRUE(st.has_value()) << st.error().What();
  const auto& r = *c.HTTP->Routers.at("r");
  EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
  // The value "true" on an optional section creates it without naming any of its fields.
  EXPECT_TRUE(r.TLS.has_value());
  const auto& lb = *c.HTTP->Services.at("s")->LoadBalancer;
  ASSERT_EQ(lb.Servers.size(), 2u);
  EXPECT_EQ(lb.Servers[1].URL, "http://127.0.0.1:8081");
  // A negative number must come through as a set value, distinct from an absent one.
  EXPECT_EQ(c.TCP->Services.at("t")->LoadBalancer->TerminationDelay, std::optional<int64_t>(-1));
  EXPECT_EQ(c.TLS->Stores.at("default").DefaultCertificate->CertFile.String(), "d.pem");
}

// The trailing slash in "drovane/http/routers/" is dropped, which leaves routers as a map with no
// entry below it. "1.5" fails because priority takes a whole number.
TEST(KVDecodeTest, Errors) {
  const std::vector<std::pair<std::vector<Pair>, std::string>> cases = {
      {{{"drovane/http/routers/", ""}}, "routers cannot be a standalone element (type map[string]dynamic.Router)"},
      {{{"drovane/http/routers/r/rulez", "x"}}, "field not found, node: rulez"},
      {{{"drovane/http/routers/r/priority", "1.5"}}, "parsing \"1.5\" for priority: invalid syntax"},
  };
  for (const auto& [input, want] : cases) {
    Configuration cfg;
    std::vector<Pair> pairs = input;
    auto st = Decode(pairs, parser::Ref(cfg), "drovane");
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().What(), want);
  }
  // A root key with a leading "/" gives keys whose first segment differs from it.
  Configuration cfg;
  std::vector<Pair> pairs = {{"/drovane/http/routers/r/rule", "x"}};
  // The filter keeps its leading slash, so the pair is selected. Splitting then drops the empty
  // first segment, and "drovane" is compared with "/drovane".
  auto st = Decode(pairs, parser::Ref(cfg), "/drovane");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "invalid label root drovane");
}

}  // namespace
}  // namespace engine::config::kv

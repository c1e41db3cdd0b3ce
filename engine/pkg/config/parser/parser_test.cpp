/*
 * Runs Decode from labels to finished record and compares the outcome with fixed expectations. Two
 * tables cover successful decoding and exact error messages; further tests cover letter case in
 * filter and root, the limits of numbers, and records that already hold values. Each table row
 * decodes into a fresh record, so rows do not influence one another.
 */
#include "engine/pkg/config/parser/parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::parser {
namespace {

using testrec::Configuration;
using testrec::Options;

// With these prefixes "drovane.enable" is dropped before the tree is built and so is not looked up
// as a field.
const std::vector<std::string> kDynamicFilters = {"drovane.http", "drovane.tcp", "drovane.udp"};

// `check` runs only after Decode has succeeded, on the record that row filled.
struct DecodeCase {
  std::string name;
  Labels labels;
  std::function<void(const Configuration&)> check;
};

TEST(ParserDecodeTest, LabelsIntoDynamicRecords) {
  const std::vector<DecodeCase> cases = {
      {"empty labels leave the record unchanged", {}, [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"keys outside the filters are ignored",
       {{"drovane.enable", "true"}, {"drovane.tls.x", "y"}},
       [](const Configuration& c) { EXPECT_FALSE(c.HTTP.has_value()); }},
      {"router fields and a list of texts",
       {{"drovane.http.routers.web.rule", "Host(`a`)"},
        {"drovane.http.routers.web.entrypoints", "web, websecure"},
        {"drovane.http.routers.web.priority", "-3"}},
       [](const Configuration& c) {
         const auto& r = c.HTTP->Routers.at("web");
         EXPECT_EQ(r.Rule, "Host(`a`)");
         // The blank after the comma is trimmed from the second piece.
         EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
         EXPECT_EQ(r.Priority, -3);
         // No label names `tls`, so the optional record stays absent.
         EXPECT_FALSE(r.TLS.has_value());
       }},
      {"map key keeps the letter case of the first key, upper case sorting first",
       {{"drovane.http.routers.Web.rule", "r"}, {"drovane.http.routers.web.service", "s"}},
       [](const Configuration& c) {
         // 'W' sorts before 'w', so "Web" creates the node and the "web" key joins it under the
         // first spelling.
         ASSERT_EQ(c.HTTP->Routers.size(), 1u);
         EXPECT_EQ(c.HTTP->Routers.at("Web").Rule, "r");
         EXPECT_EQ(c.HTTP->Routers.at("Web").Service, "s");
       }},
      {"the key that sorts last wins for one leaf",
       {{"drovane.http.routers.a.RULE", "first"}, {"drovane.http.routers.a.rule", "last"}},
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Routers.at("a").Rule, "last"); }},
      {"allowEmpty optional record given true",
       {{"drovane.http.routers.r.tls", "true"}},
       [](const Configuration& c) {
         // A node without sub-keys passes for this field because of allowEmpty; its text "true"
         // only switches the record on and reaches none of its fields.
         ASSERT_TRUE(c.HTTP->Routers.at("r").TLS.has_value());
         EXPECT_EQ(c.HTTP->Routers.at("r").TLS->CertResolver, "");
       }},
      {"allowEmpty optional record given empty",
       {{"drovane.http.routers.r.tls", ""}},
       [](const Configuration& c) { EXPECT_TRUE(c.HTTP->Routers.at("r").TLS.has_value()); }},
      {"allowEmpty optional record given false stays absent, sub-keys too",
       {{"drovane.http.routers.r.tls", "false"},
        {"drovane.http.routers.r.tls.certresolver", "le"},
        {"drovane.http.routers.r.rule", "x"}},
       [](const Configuration& c) {
         // Both tls keys meet in one node. "false" disables it, and the filler then skips it with
         // its child, so no record is created for certresolver.
         EXPECT_FALSE(c.HTTP->Routers.at("r").TLS.has_value());
         EXPECT_EQ(c.HTTP->Routers.at("r").Rule, "x");
       }},
      {"indexed list of records",
       {{"drovane.http.routers.r.tls.domains[0].main", "a.com"},
        {"drovane.http.routers.r.tls.domains[1].main", "b.com"},
        {"drovane.http.routers.r.tls.domains[1].sans", "x.b.com,y.b.com"}},
       [](const Configuration& c) {
         const auto& d = c.HTTP->Routers.at("r").TLS->Domains;
         // "[0]" and "[1]" are two child nodes of domains, and the two keys for "[1]" share one of
         // them.
         ASSERT_EQ(d.size(), 2u);
         EXPECT_EQ(d[0].Main, "a.com");
         EXPECT_EQ(d[1].Main, "b.com");
         EXPECT_EQ(d[1].SANs.Items(), (std::vector<std::string>{"x.b.com", "y.b.com"}));
       }},
      {"a lone index gives a list of one element",
       {{"drovane.http.routers.r.tls.domains[5].main", "a.com"}},
       [](const Configuration& c) {
         // The index is just a node name; the number of children sets the length.
         ASSERT_EQ(c.HTTP->Routers.at("r").TLS->Domains.size(), 1u);
         EXPECT_EQ(c.HTTP->Routers.at("r").TLS->Domains[0].Main, "a.com");
       }},
      {"servers addressed as one record, created with defaults",
       {{"drovane.http.services.s.loadbalancer.server.url", "http://10.0.0.1"}},
       [](const Configuration& c) {
         const auto& lb = *c.HTTP->Services.at("s").LoadBalancer;
         // `server` addresses the list as a single record, so its sub-keys fill one element.
         ASSERT_EQ(lb.Servers.size(), 1u);
         EXPECT_EQ(lb.Servers[0].URL, "http://10.0.0.1");
         // Scheme and PassHostHeader appear in no label; their values are the defaults given to
         // the created server and load balancer.
         EXPECT_EQ(lb.Servers[0].Scheme, "http");
         EXPECT_EQ(lb.PassHostHeader, std::optional<bool>(true));
         // The defaults of the load balancer do not bring a health check into being.
         EXPECT_FALSE(lb.HealthCheck.has_value());
       }},
      {"a field marked - is still decoded",
       {{"drovane.http.services.s.loadbalancer.server.port", "8080"}},
       [](const Configuration& c) { EXPECT_EQ(c.HTTP->Services.at("s").LoadBalancer->Servers[0].Port, "8080"); }},
      {"durations: bare integers count seconds, texts are duration texts",
       {{"drovane.http.services.a.loadbalancer.healthcheck.interval", "10"},
        {"drovane.http.services.b.loadbalancer.healthcheck.interval", "1m30s"},
        {"drovane.http.services.c.loadbalancer.healthcheck.path", "/health"}},
       [](const Configuration& c) {
         // 10 times 1'000'000'000 nanoseconds; the text "1m30s" below is 90 seconds in the same
         // unit.
         EXPECT_EQ(c.HTTP->Services.at("a").LoadBalancer->HealthCheck->Interval.Nanoseconds(), 10'000'000'000);
         EXPECT_EQ(c.HTTP->Services.at("b").LoadBalancer->HealthCheck->Interval.Nanoseconds(), 90'000'000'000);
         // Not named: the default of the record the filler created.
         EXPECT_EQ(c.HTTP->Services.at("c").LoadBalancer->HealthCheck->Interval.Nanoseconds(), 30'000'000'000);
       }},
      {"chain middlewares with an empty element",
       {{"drovane.http.middlewares.m.chain.middlewares", "a,,b"}},
       [](const Configuration& c) {
         // Splitting at both commas leaves an empty middle piece, which is kept as an element.
         EXPECT_EQ(c.HTTP->Middlewares.at("m").Chain->Middlewares.Items(), (std::vector<std::string>{"a", "", "b"}));
       }},
      {"the filter is compared ignoring case",
       {{"drovane.TCP.routers.t.rule", "HostSNI(`*`)"}},
       [](const Configuration& c) { EXPECT_EQ(c.TCP->Routers.at("t").Rule, "HostSNI(`*`)"); }},
  };
  for (const DecodeCase& c : cases) {
    Configuration cfg;
    auto st = Decode(c.labels, Ref(cfg), "drovane", kDynamicFilters);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
    c.check(cfg);
    // A failed ASSERT inside `check` returns only from that lambda, so the failure is picked up
    // here to name the row and stop the loop.
    if (::testing::Test::HasFailure()) FAIL() << c.name;
  }
}

// `want` is the complete message, compared for equality, so a change of wording in one of these
// errors shows up here.
struct ErrorCase {
  std::string name;
  Labels labels;
  std::string want;
};

TEST(ParserDecodeTest, Errors) {
  // The rows follow the passes: the first three fail while the tree is built, those from "unknown
  // field" to "servers by index under labels" fail in the binding, and the rest fail when the
  // filler parses the text.
  const std::vector<ErrorCase> cases = {
      {"empty segment", {{"drovane..x", "x"}}, "invalid element: drovane..x"},
      {"leading bracket",
       {{"drovane.[0]", "x"}},
       "invalid leading character '[' in field name (bracket is a slice delimiter): [0]"},
      {"closing bracket without opening", {{"drovane.http.routers0]", "x"}}, "invalid element: routers0]"},
      {"unknown field", {{"drovane.http.routers.r.rules", "x"}}, "field not found, node: rules"},
      {"half an index is an ordinary segment",
       {{"drovane.http.routers.r.tls.domains[0", "x"}},
       "field not found, node: domains[0"},
      {"record without sub-keys",
       {{"drovane.http.services.s.loadbalancer", "x"}},
       "loadbalancer cannot be a standalone element (type *dynamic.ServersLoadBalancer)"},
      {"map without sub-keys",
       {{"drovane.http.routers", "x"}},
       "routers cannot be a standalone element (type map[string]dynamic.Router)"},
      {"children under a plain field", {{"drovane.http.routers.r.rule.x", "x"}}, "invalid node rule: string"},
      {"children under a list of texts",
       {{"drovane.http.routers.r.entrypoints[0].x", "x"}},
       "field not found, node: x"},
      {"servers by index under labels",
       {{"drovane.http.services.s.loadbalancer.servers[0].url", "x"}},
       "field not found, node: servers"},
      {"wrong type for a number",
       {{"drovane.http.routers.r.priority", "high"}},
       "parsing \"high\" for priority: invalid syntax"},
      {"malformed duration",
       {{"drovane.http.services.s.loadbalancer.healthcheck.interval", "1.5"}},
       "time: missing unit in duration \"1.5\""},
      {"unknown duration unit",
       {{"drovane.http.services.s.loadbalancer.healthcheck.interval", "3d"}},
       "time: unknown unit \"d\" in duration \"3d\""},
      // Seconds counted in nanoseconds must fit in 63 bits.
      {"seconds past the largest duration",
       {{"drovane.http.services.s.loadbalancer.healthcheck.interval", "9223372037"}},
       "duration \"9223372037\" out of range: more than 2^63-1 nanoseconds"},
      {"seconds below the smallest duration",
       {{"drovane.http.services.s.loadbalancer.healthcheck.interval", "-9223372037"}},
       "duration \"-9223372037\" out of range: more than 2^63-1 nanoseconds"},
  };
  for (const ErrorCase& c : cases) {
    Configuration cfg;
    // No filters here: a key such as "drovane..x" would match none of the prefixes above and be
    // dropped before it could fail.
    auto st = Decode(c.labels, Ref(cfg), "drovane");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
  }
}

TEST(ParserDecodeTest, FilterIgnoresCaseButRootDoesNot) {
  Configuration cfg;
  // The filter accepts the key in upper case, but the first segment is then compared exactly with
  // "drovane".
  auto st = Decode({{"DROVANE.HTTP.routers.a.rule", "x"}}, Ref(cfg), "drovane", kDynamicFilters);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "invalid label root DROVANE");
}

TEST(ParserDecodeTest, NumbersAndBooleans) {
  // `key` is the last segment below "drovane.limits.", so each row sets one field.
  struct Case {
    std::string key;
    std::string value;
    std::string want_error;  // empty: success
  };
  // Values sit on both sides of a limit: small takes 127 and -128 but not -129, port takes 65535
  // but not 65536, and big takes 2^64-1 but not 2^64. For codes, the error quotes the single piece
  // "x" and not the whole list.
  const std::vector<Case> cases = {
      {"small", "127", ""},
      {"small", "300", "parsing \"300\" for small: value out of range"},
      {"small", "-128", ""},
      {"small", "-129", "parsing \"-129\" for small: value out of range"},
      {"medium", "+5", ""},
      {"medium", "5.0", "parsing \"5.0\" for medium: invalid syntax"},
      {"port", "65535", ""},
      {"port", "65536", "parsing \"65536\" for port: value out of range"},
      {"port", "-1", "parsing \"-1\" for port: invalid syntax"},
      {"big", "18446744073709551615", ""},
      {"big", "18446744073709551616", "parsing \"18446744073709551616\" for big: value out of range"},
      {"ratio", "0.25", ""},
      {"ratio", "1e39", "parsing \"1e39\" for ratio: value out of range"},
      {"weight", "abc", "parsing \"abc\" for weight: invalid syntax"},
      {"flag", "T", ""},
      {"flag", "yes", "parsing \"yes\" for flag: invalid syntax"},
      {"flag", "", "parsing \"\" for flag: invalid syntax"},
      {"codes", "1, 2,3", ""},
      {"codes", "1,x", "parsing \"x\" for codes: invalid syntax"},
  };
  for (const Case& c : cases) {
    Options opts;
    auto st = Decode({{"drovane.limits." + c.key, c.value}}, Ref(opts), "drovane");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.key << "=" << c.value << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(st.error().What(), c.want_error);
    }
  }
  // The rows above prove only acceptance; this decode reads the stored values back, including the
  // two at the edge of their range.
  Options opts;
  ASSERT_TRUE(Decode(Labels{{"drovane.limits.small", "-128"},
                            {"drovane.limits.big", "18446744073709551615"},
                            {"drovane.limits.ratio", "0.25"},
                            {"drovane.limits.codes", "1, 2,3"}},
                     Ref(opts), "drovane"));
  EXPECT_EQ(opts.Limits->Small, -128);
  EXPECT_EQ(opts.Limits->Big, UINT64_MAX);
  EXPECT_FLOAT_EQ(opts.Limits->Ratio, 0.25f);
  // The integer reader rejects blanks, so " 2" parses only because the list splitter trims it.
  EXPECT_EQ(opts.Limits->Codes.Items(), (std::vector<int64_t>{1, 2, 3}));
}

TEST(ParserDecodeTest, ExistingValuesAndDefaults) {
  Options opts;
  opts.API.emplace();  // present: reused without defaults
  opts.EntryPoints["web"].Address = ":80";
  // Set to 1 so that it can be told from the default of 10 seconds checked below.
  opts.EntryPoints["web"].GraceTimeOut = types::Duration(1);
  // Named by no label, so it must come through the decode unchanged.
  opts.EntryPoints["keep"].Address = ":1";
  opts.Limits.emplace();
  opts.Limits->Codes = {7};
  ASSERT_TRUE(Decode({{"drovane.api.insecure", "true"},
                      {"drovane.entrypoints.web.http.middlewares", "m"},
                      {"drovane.limits.codes", ""},
                      {"drovane.log.level", "DEBUG"}},
                     Ref(opts), "drovane"));
  EXPECT_TRUE(opts.API->Insecure);
  EXPECT_FALSE(opts.API->Dashboard) << "a present record gets no defaults";
  // A map entry given again is a new record: defaults plus the new values only.
  EXPECT_EQ(opts.EntryPoints.at("web").Address, "");
  EXPECT_EQ(opts.EntryPoints.at("web").GraceTimeOut.Nanoseconds(), 10'000'000'000);
  EXPECT_EQ(opts.EntryPoints.at("web").HTTP.Middlewares.Items(), std::vector<std::string>{"m"});
  EXPECT_EQ(opts.EntryPoints.at("keep").Address, ":1");
  EXPECT_EQ(opts.Limits->Codes.Items(), std::vector<int64_t>{7}) << "an empty value keeps a list";
  // Through the embedded record, created with its defaults.
  EXPECT_EQ(opts.Common.Log->Level, "DEBUG");
  // No label sets Format, so its value can only come from the defaults.
  EXPECT_EQ(opts.Common.Log->Format, "common");
}

}  // namespace
}  // namespace engine::config::parser

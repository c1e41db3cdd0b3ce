/*
 * Decodes label sets into a dynamic configuration and checks the result section by section. The
 * first test covers which labels take part, how lists and optional sections are written, and which
 * defaults appear in records that labels bring into being. The second pins down the exact error
 * for labels that name no field or carry an unusable value.
 */
#include "engine/pkg/config/label/label.h"

#include <gtest/gtest.h>

#include <functional>

namespace engine::config::label {
namespace {

using Labels = std::map<std::string, std::string>;

// Each case starts from its own labels and gets a new configuration, so none depends on another.
struct Case {
  std::string name;
  Labels labels;
  std::function<void(const dynamic::Configuration&)> check;
};

TEST(LabelDecodeTest, DynamicConfiguration) {
  const std::vector<Case> cases = {
      {"only drovane.enable gives three empty sections",
       {{"drovane.enable", "true"}},
       [](const dynamic::Configuration& c) {
         // "drovane.enable" matches none of the three decoded roots, so it neither fails as an
         // unknown field nor sets anything.
         ASSERT_TRUE(c.HTTP && c.TCP && c.UDP);
         EXPECT_EQ(*c.HTTP, dynamic::HTTPConfiguration{});
         EXPECT_FALSE(c.TLS.has_value());
       }},
      {"tls labels are ignored",
       {{"drovane.tls.stores.default.defaultCertificate.certFile", "a.pem"}},
       [](const dynamic::Configuration& c) { EXPECT_FALSE(c.TLS.has_value()); }},
      {"a router with entry points, middlewares and allowEmpty tls",
       {{"drovane.http.routers.web.rule", "Host(`a`)"},
        {"drovane.http.routers.web.entrypoints", "web,websecure"},
        {"drovane.http.routers.web.middlewares", "auth@file"},
        {"drovane.http.routers.web.tls", "true"}},
       [](const dynamic::Configuration& c) {
         const auto& r = *c.HTTP->Routers.at("web");
         EXPECT_EQ(r.Rule, "Host(`a`)");
         // One label carries the whole list, split at the comma.
         EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
         EXPECT_EQ(r.Middlewares.Items(), std::vector<std::string>{"auth@file"});
         // Comparing the optional with an empty record checks two things: that "true" created the
         // section and that it set no field in it.
         EXPECT_EQ(r.TLS, dynamic::RouterTLSConfig{});
       }},
      {"servers as one record named server",
       {{"drovane.http.services.s.loadbalancer.server.port", "8080"}},
       [](const dynamic::Configuration& c) {
         const auto& lb = *c.HTTP->Services.at("s")->LoadBalancer;
         // The path names "server" without an index, and that alone yields a list of one element.
         ASSERT_EQ(lb.Servers.size(), 1u);
         EXPECT_EQ(lb.Servers[0].Port, "8080");
         EXPECT_EQ(lb.PassHostHeader, std::optional<bool>(true)) << "created with its defaults";
       }},
      {"tcp router and load balancer with defaults",
       {{"drovane.tcp.routers.t.rule", "HostSNI(`*`)"},
        {"drovane.tcp.routers.t.tls.passthrough", "true"},
        {"drovane.tcp.services.t.loadbalancer.server.address", "10.0.0.1:5432"}},
       [](const dynamic::Configuration& c) {
         const auto& r = *c.TCP->Routers.at("t");
         EXPECT_EQ(r.Rule, "HostSNI(`*`)");
         ASSERT_TRUE(r.TLS.has_value());
         EXPECT_TRUE(r.TLS->Passthrough);
         const auto& lb = *c.TCP->Services.at("t")->LoadBalancer;
         ASSERT_EQ(lb.Servers.size(), 1u);
         EXPECT_EQ(lb.Servers[0].Address, "10.0.0.1:5432");
         // Only a server address was given; the 100 is the default of the load balancer created
         // around it.
         EXPECT_EQ(lb.TerminationDelay, std::optional<int64_t>(100));
       }},
      {"udp service",
       {{"drovane.udp.services.u.loadbalancer.server.port", "53"}},
       [](const dynamic::Configuration& c) {
         // Reaching the port through "u" also shows that the service and its load balancer were
         // created on the way.
         EXPECT_EQ(c.UDP->Services.at("u")->LoadBalancer->Servers[0].Port, "53");
       }},
  };
  for (const Case& c : cases) {
    auto conf = DecodeConfiguration(c.labels);
    ASSERT_TRUE(conf.has_value()) << c.name << ": " << conf.error().What();
    c.check(*conf);
    // Stops at the first failing case and adds its name, which the checks themselves do not print.
    if (::testing::Test::HasFailure()) FAIL() << c.name;
  }
}

// "servers[0]" is refused because labels address the list as "server". The termination delay is
// one above the largest signed 64-bit value, 9223372036854775807, and so is reported as out of
// range and not as bad syntax.
TEST(LabelDecodeTest, Errors) {
  const std::vector<std::pair<Labels, std::string>> cases = {
      {{{"drovane.http.services.s.loadbalancer.servers[0].port", "1"}}, "field not found, node: servers"},
      {{{"drovane.http.routers.r.priority", "x"}}, "parsing \"x\" for priority: invalid syntax"},
      {{{"drovane.http.routers.r.unknown", "x"}}, "field not found, node: unknown"},
      {{{"drovane.tcp.services.s.loadbalancer.terminationdelay", "9223372036854775808"}},
       "parsing \"9223372036854775808\" for terminationdelay: value out of range"},
  };
  for (const auto& [labels, want] : cases) {
    auto conf = DecodeConfiguration(labels);
    ASSERT_FALSE(conf.has_value()) << want;
    // Messages name only the last path segment, spelled as in the label: "terminationdelay", not
    // the field's own capitals.
    EXPECT_EQ(conf.error().What(), want);
  }
}

}  // namespace
}  // namespace engine::config::label

/*
 * Runs the configuration's queries, its address check, its adaptation to the environment and its
 * decoding against tables of cases or a small YAML text. The entry point tests build their input
 * through one helper, while the decoding test goes through the engine's file and JSON parsers and
 * so also covers the field descriptions. The Datadog test changes process-wide environment
 * variables, which it must set for each case and clear at the end.
 */
#include "pkg/config/static/static.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/field_json.h"

namespace ombrix::config::static_ {
namespace {

// Only the address is filled in, so the protocol each entry point reports comes from the suffix of
// that address.
Config staticWithEntryPoints(std::map<std::string, std::string> addresses) {
  Config c;
  for (const auto& [name, address] : addresses) {
    engine_static::EntryPoint ep;
    ep.Address = address;
    c.Configuration.EntryPoints[name] = ep;
  }
  return c;
}

TEST(StaticConfigTest, TCPEntrypointsLeaveOutUDPAndTheInternalOne) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> addresses;
    std::vector<std::string> want;
  };
  // In the first case "dns" drops out for its protocol and "drovane" for its name alone, its
  // address being plain TCP. "/TCP" shows that the case of the suffix does not matter.
  const Case cases[] = {
      {"mixed protocols",
       {{"web", ":80"}, {"dns", ":53/udp"}, {"admin", ":9000/TCP"}, {"drovane", ":8080"}},
       {"admin", "web"}},
      {"unknown protocol counts as TCP", {{"quic", ":443/quic"}, {"web", ":80"}}, {"quic", "web"}},
      {"no entry point", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staticWithEntryPoints(c.addresses).TCPEntrypoints(), c.want);
  }
}

TEST(StaticConfigTest, EntrypointsSharingAnAddressAreRefused) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> addresses;
    std::string error;  // empty: valid
  };
  // The expected message names "b" as the conflicting one, which holds only if "a" is visited
  // first.
  const Case cases[] = {
      {"same address",
       {{"a", ":80"}, {"b", ":80"}},
       "entrypoint \"b\" conflicts with \"a\", using the same address \":80\""},
      {"tcp and udp on one port", {{"a", ":80"}, {"b", ":80/udp"}}, ""},
      {"addresses compared as written", {{"a", ":80"}, {"b", "0.0.0.0:80"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = staticWithEntryPoints(c.addresses).ValidateEntrypoints();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

TEST(StaticConfigTest, ProxyTakesTheDatadogAgentFromItsEnvironment) {
  struct Case {
    std::string name;
    const char* host;  // null: unset
    const char* port;
    bool datadog;
    std::string metrics, tracing;
  };
  // The IPv6 case gives both agents port 9125, where the IPv4 case falls back to 8125 and 8126.
  // The third case sets a port without a host, which must change nothing.
  const Case cases[] = {
      {"IPv4 default ports", "192.0.2.7", nullptr, true, "192.0.2.7:8125", "192.0.2.7:8126"},
      {"IPv6 with port", "2001:db8::7", "9125", true, "[2001:db8::7]:9125", "[2001:db8::7]:9125"},
      {"unset keeps the configured addresses", nullptr, "9125", true, "configured:1", "configured:2"},
      {"no datadog sections", "192.0.2.7", nullptr, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed in each round, or a value from the previous case would
    // leak into this one.
    c.host ? setenv("DOGSTATSD_HOST_IP", c.host, 1) : unsetenv("DOGSTATSD_HOST_IP");
    c.port ? setenv("DOGSTATSD_HOST_PORT", c.port, 1) : unsetenv("DOGSTATSD_HOST_PORT");
    Config conf;
    if (c.datadog) {
      // Two different addresses, so that mixing up the metrics and tracing targets would show.
      conf.Configuration.Metrics.emplace().Datadog.emplace().Address = "configured:1";
      conf.Configuration.Tracing.emplace().Datadog.emplace().LocalAgentHostPort = "configured:2";
    }
    // Comparing with this copy proves that missing Datadog sections are not created.
    const Config before = conf;
    ApplyProxySpecificConfig(conf);
    if (!c.datadog) {
      EXPECT_EQ(conf, before);
      continue;
    }
    EXPECT_EQ(conf.Configuration.Metrics->Datadog->Address, c.metrics);
    EXPECT_EQ(conf.Configuration.Tracing->Datadog->LocalAgentHostPort, c.tracing);
  }
  // Later tests in the same process would otherwise see the last case's host.
  unsetenv("DOGSTATSD_HOST_IP");
  unsetenv("DOGSTATSD_HOST_PORT");
}

TEST(StaticConfigTest, ClusterSectionsDecodeAndTravelAsJSON) {
  Config conf;
  // "mesh: {}" has no content, yet must give a present section with its defaults rather than no
  // section.
  auto st = ::engine::config::file::DecodeContent(
      "entryPoints:\n  web:\n    address: \":80\"\nmesh: {}\ncluster:\n  swarm:\n    networkdiscovery: true\n", ".yaml",
      ::engine::config::parser::Ref(conf));
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(conf.Mesh);
  EXPECT_EQ(conf.Mesh->DefaultMode, "http");
  EXPECT_EQ(conf.Mesh->HTTPPortLimit, 10);
  EXPECT_EQ(conf.Mesh->TCPPortLimit, 25);
  EXPECT_EQ(conf.Mesh->UDPPortLimit, 25);
  EXPECT_TRUE(conf.EnablesSwarmNetworkDiscovery());
  EXPECT_FALSE(Config{}.EnablesSwarmNetworkDiscovery());

  const std::string json = ::engine::config::parser::MarshalJSON(conf);
  EXPECT_NE(json.find("\"entryPoints\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"networkdiscovery\":true"), std::string::npos) << json;
  // The defaulted equality compares the members one by one, so a field lost on the way through
  // JSON shows up here if it held a non-default value.
  Config back;
  ASSERT_TRUE(::engine::config::parser::UnmarshalJSON(json, back));
  EXPECT_EQ(back, conf);
}

}  // namespace
}  // namespace ombrix::config::static_

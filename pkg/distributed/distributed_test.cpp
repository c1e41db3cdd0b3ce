/*
 * Checks that limits are found by middleware name and vanish when a new configuration replaces the
 * old one, and that a node's address is chosen by really connecting to a loopback listener. The
 * address tests also pin down how host and port are joined and resolved.
 */
#include "pkg/distributed/distributed.h"

#include <gtest/gtest.h>

#include "platform/core/process_testing.h"

namespace ombrix::distributed {
namespace {

namespace dyn = ::engine::config::dynamic;

// Wraps each plugin in a middleware of the given name, the shape DynamicConfiguration walks
// through.
config::dynamic::Configuration distributedConfig(std::map<std::string, dyn::Plugin> plugins) {
  config::dynamic::Configuration cfg;
  cfg.HTTP = dyn::HTTPConfiguration{};
  for (auto& [name, plugin] : plugins) {
    dyn::Middleware mw;
    mw.Plugin = plugin;
    cfg.HTTP->Middlewares.Items()[name] = mw;
  }
  return cfg;
}

TEST(DistributedDynamicConfiguration, ListsTheLimitsItHolds) {
  DynamicConfiguration d;
  EXPECT_FALSE(d.RateLimits());
  EXPECT_FALSE(d.InFlightReqLimits());

  dyn::Plugin rate;
  rate.RateLimit = dyn::DistributedRateLimit{};
  rate.RateLimit->SetDefaults();
  dyn::Plugin inflight;
  inflight.InFlightReq = dyn::DistributedInFlightReq{.Amount = 3};
  // A plugin of another kind, which neither kind of limit may pick up.
  dyn::Plugin other;
  other.ForceCase = dyn::ForceCase{};

  d.Update(distributedConfig({{"r@file", rate}, {"x@file", other}}));
  ASSERT_TRUE(d.RateLimits());
  EXPECT_EQ(d.RateLimits()->size(), 1u);
  // Average 0 and Burst 1 come from SetDefaults, showing that the settings are copied whole.
  EXPECT_EQ(d.RateLimits()->at("r@file").Average, 0);
  EXPECT_EQ(d.RateLimits()->at("r@file").Burst, 1);
  EXPECT_FALSE(d.InFlightReqLimits());

  // Replaces rather than merges: the rate limit from the previous update must be gone.
  d.Update(distributedConfig({{"i@file", inflight}, {"x@file", other}}));
  EXPECT_FALSE(d.RateLimits());
  ASSERT_TRUE(d.InFlightReqLimits());
  EXPECT_EQ(d.InFlightReqLimits()->at("i@file"), 3);

  // Covers a configuration with no HTTP section at all.
  d.Update({});
  EXPECT_FALSE(d.InFlightReqLimits());
}

TEST(DistributedNodeIP, FindsTheAnsweringAddress) {
  platform::core::testing::LoopbackListener l;
  // Short timeouts keep the cases in which nothing answers from slowing the test.
  netutil::PeerOptions quick{.dialTimeout = std::chrono::milliseconds(500),
                             .lookupBudget = std::chrono::milliseconds(600)};
  auto node = [&](std::string hostname, std::string addr, std::optional<std::string> port) {
    platform::orchestration::api::Node n;
    n.mutable_description()->set_hostname(hostname);
    if (port) (*n.mutable_description()->mutable_engine()->mutable_labels())["distributed-port"] = *port;
    n.mutable_status()->set_addr(addr);
    return n;
  };
  std::string p = std::to_string(l.Port());
  struct Case {
    const char* name;
    platform::orchestration::api::Node node;
    std::string want;
  };
  // The first two cases use the listener's port through the host name and then the status address.
  // The third has the label "abc", so NodeIP falls back to port 8484, and neither of its
  // candidates yields a peer. The last returns before any lookup.
  std::vector<Case> cases = {
      {"host name resolves to loopback", node("localhost", "", p), "127.0.0.1:" + p},
      {"unknown host, answering status address", node("no-such-host.invalid", "127.0.0.1", p), "127.0.0.1:" + p},
      {"nothing answers on the default port", node("no-such-host.invalid", "", "abc"), ""},
      {"no description", platform::orchestration::api::Node{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeIP(c.node, quick), c.want) << c.name;
}

// IPv6 addresses need brackets so that the port's colon can be told from the address's own.
TEST(DistributedNodeIP, JoinsIPv6InBrackets) {
  EXPECT_EQ(netutil::JoinHostPort("::1", "8484"), "[::1]:8484");
  EXPECT_EQ(netutil::JoinHostPort("10.0.0.1", "8484"), "10.0.0.1:8484");
  auto r = netutil::ResolveCandidate("[::1]:9000");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "[::1]:9000");
  EXPECT_FALSE(netutil::ResolveCandidate(""));
  EXPECT_EQ(netutil::ResolveCandidate("").error().What(), "ip address is empty");
}

}  // namespace
}  // namespace ombrix::distributed

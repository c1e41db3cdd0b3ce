/*
 * Table-driven checks of the controller options: each validation case starts from a configuration
 * that passes, changes it, and compares the outcome of Validate with the wanted text. Because only
 * one problem is reported, the cases with two faults at once also fix the order of the checks. The
 * remaining tests hold the command's defaults, the address list that static discovery produces,
 * and the texts of the start-up actions. Logged output goes to a memory sink, so discovery is
 * checked by its log line as well as by its result.
 */
#include "pkg/cmd/ombrix/controller/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/pkg/log/logger.h"
#include "platform/core/status_testing.h"

namespace ombrix::cmd::ombrix::controller {
namespace {

// The defaults with the one thing they lack.
Config ControllerConfigValid() {
  // The name is set by hand because HostName may return an empty string on the machine running the
  // tests, and every case would then stop at "missing node name".
  Config cfg = DefaultConfig();
  cfg.Name = "c1";
  cfg.Advertise = "10.0.0.1:4242";
  return cfg;
}

TEST(ControllerConfig, ValidateNamesTheFirstProblem) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid with this node alone", [](Config&) {}, ""},
      {"defaults lack the advertise address",
       [](Config& c) {
         // Replacing the whole record drops the advertise address set by the helper. The name has
         // to be given again, since an empty host name would be reported before the missing
         // address.
         c = DefaultConfig();
         c.Name = "n";
       },
       "missing advertise address"},
      {"no name", [](Config& c) { c.Name = ""; }, "missing node name"},
      {"no state directory", [](Config& c) { c.StateDir = ""; }, "missing state directory path"},
      {"no socket", [](Config& c) { c.Socket = ""; }, "missing socket"},
      {"no bind", [](Config& c) { c.Bind = ""; }, "missing bind address"},
      {"bind without port", [](Config& c) { c.Bind = "0.0.0.0"; },
       "invalid bind address: address 0.0.0.0: missing port in address"},
      {"advertise without port", [](Config& c) { c.Advertise = "10.0.0.1"; },
       "invalid advertise address: address 10.0.0.1: missing port in address"},
      {"empty host and unchecked port range pass", [](Config& c) { c.Advertise = ":99999"; }, ""},
      {"bracketed IPv6 advertise", [](Config& c) { c.Advertise = "[fd00::1]:4242"; }, ""},
      {"join token store without path",
       [](Config& c) { c.JoinToken = cluster::token::StoreConfig{.File = cluster::token::FilesystemStoreConfig{}}; },
       "invalid join token configuration: "},
      {"no join token record", [](Config& c) { c.JoinToken.reset(); },
       "invalid join token configuration: no join token configuration provided"},
      {"no discovery record", [](Config& c) { c.Discovery.reset(); },
       "one discovery method (static or DNS) must be specified"},
      {"both discovery methods",
       [](Config& c) {
         // The peer "bad" has no port and the DNS record is empty, so both methods are invalid by
         // themselves. The wanted text is still the one about two methods, which fixes that check
         // ahead of the checks inside either method.
         c.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "bad"}, .DNS = DNSDiscoveryConfig{}};
       },
       "only one discovery method (static or DNS) is allowed"},
      {"two static peers",
       [](Config& c) { c.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "a:1,b:2"}}; }, ""},
      {"static peers empty", [](Config& c) { c.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{}}; }, ""},
      {"second peer without port",
       [](Config& c) { c.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "a:1,b"}}; },
       "invalid peer address: address b: missing port in address"},
      {"trailing comma",
       [](Config& c) { c.Discovery = DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "a:1,"}}; },
       "invalid peer address: "},
      {"dns without domain",
       [](Config& c) { c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.BootstrapExpected = 3}}; },
       "domain is required for DNS discovery"},
      {"dns without bootstrap count",
       [](Config& c) { c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.Domain = "d"}}; },
       "dns discovery expects an odd number of controllers"},
      {"dns with an even count",
       [](Config& c) {
         // The domain is filled in here so that the count is the only thing left to reject.
         c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.BootstrapExpected = 2, .Domain = "d"}};
       },
       "dns discovery expects an odd number of controllers"},
      {"dns with a negative count",
       [](Config& c) {
         // In C++ -1 % 2 is -1, not 0, so a test for a non-zero remainder alone would let this
         // value through as odd. The case demands that negative counts are refused too.
         c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.BootstrapExpected = -1, .Domain = "d"}};
       },
       "dns discovery expects an odd number of controllers"},
      {"dns with one",
       [](Config& c) {
         c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.BootstrapExpected = 1, .Domain = "d"}};
       },
       ""},
      {"dns with three",
       [](Config& c) {
         // Together with the cases for 0, 1 and 2 this shows the rule: 1 and 3 pass, 0 and 2 do
         // not.
         c.Discovery = DiscoveryConfig{.DNS = DNSDiscoveryConfig{.BootstrapExpected = 3, .Domain = "d"}};
       },
       ""},
      {"no api record", [](Config& c) { c.API.reset(); }, "api configuration is required"},
      {"api without socket", [](Config& c) { c.API->Socket = ""; }, "API socket is required"},
      {"api without addr, whatever the socket",
       [](Config& c) {
         // With both fields empty the address is the one reported, so its check must stay ahead of
         // the socket's.
         c.API->Addr = "";
         c.API->Socket = "";
       },
       "API addr is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each case keeps one case's change from leaking into the next.
    Config cfg = ControllerConfigValid();
    c.change(cfg);
    auto st = cfg.Validate();
    platform::core::testing::ExpectStatus(st, c.want);
  }
}

TEST(ControllerConfig, DefaultsOfTheCommand) {
  Config cfg = DefaultConfig();
  // The expected name is read at run time because it depends on the machine; the comparison also
  // holds where both are empty.
  EXPECT_EQ(cfg.Name, HostName());
  EXPECT_EQ(cfg.StateDir, "/var/lib/ombrix");
  EXPECT_EQ(cfg.Socket, "/var/run/ombrix/cluster.sock");
  EXPECT_EQ(cfg.Bind, "0.0.0.0:4242");
  EXPECT_EQ(cfg.Advertise, "");
  // A fatal assertion is needed here, because the next line dereferences both optionals.
  ASSERT_TRUE(cfg.JoinToken && cfg.JoinToken->File);
  EXPECT_EQ(cfg.JoinToken->File->Path, "/var/run/secrets");
  // An absent record would not equal an empty one, so this also proves the record is present.
  // Validate depends on that: it accepts a record without a method but refuses a missing record.
  EXPECT_EQ(cfg.Discovery, DiscoveryConfig{});
  ASSERT_TRUE(cfg.API);
  EXPECT_EQ(cfg.API->Socket, "/var/run/ombrix/omctl.sock");
  EXPECT_EQ(cfg.API->Addr, ":55055");
  EXPECT_TRUE(cfg.API->Bundle.empty());
  EXPECT_FALSE(cfg.Log);
}

TEST(ControllerConfig, StaticDiscoveryAddsThisNodeAndSorts) {
  auto sink = std::make_shared<engine::log::MemorySink>();
  auto logger = engine::log::Logger::New({.sink = sink, .timestamps = false});
  struct Case {
    std::string name;
    std::optional<DiscoveryConfig> discovery;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no discovery option: this node alone", DiscoveryConfig{}, {"10.0.0.2:4242"}},
      {"empty peer list", DiscoveryConfig{.Static = StaticDiscoveryConfig{}}, {"10.0.0.2:4242"}},
      {"peers around this node",
       DiscoveryConfig{.Static = StaticDiscoveryConfig{.Peers = "10.0.0.3:4242,10.0.0.1:4242"}},
       {"10.0.0.1:4242", "10.0.0.2:4242", "10.0.0.3:4242"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ControllerConfigValid();
    // This address sorts between the two peers of the last case, so a discoverer that merely put
    // its own address first or last would fail.
    cfg.Advertise = "10.0.0.2:4242";
    cfg.Discovery = c.discovery;
    // The sink is shared by all cases; without clearing it the line count below would be 2 in the
    // second case.
    sink->Clear();
    auto found = cfg.Discoverer(logger)->Discover(platform::core::Context());
    ASSERT_TRUE(found) << found.error().What();
    EXPECT_EQ(*found, c.want);
    // Fatal, so that index 0 is valid on the next line.
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_NE(sink->Lines()[0].find("Using static discovery to discover other controllers"), std::string::npos);
  }
}

TEST(ControllerConfig, ActionTexts) {
  EXPECT_EQ(String(Action::kStart), "start");
  EXPECT_EQ(String(Action::kBootstrap), "bootstrap");
  EXPECT_EQ(String(Action::kJoin), "join");
  // 0 and 4 lie just outside the declared range of 1 to 3. The casts are well defined because the
  // enum has a fixed underlying type.
  EXPECT_EQ(String(static_cast<Action>(0)), "unknown");
  EXPECT_EQ(String(static_cast<Action>(4)), "unknown");
}

}  // namespace
}  // namespace ombrix::cmd::ombrix::controller

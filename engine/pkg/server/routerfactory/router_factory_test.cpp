/*
 * Checks how the factory sorts entry points by protocol and that two calls with the same
 * configuration share no router. Both tests pass null for the service manager factory, the TLS
 * manager and the chain builder, so they run without HTTP services.
 */
#include "engine/pkg/server/routerfactory/router_factory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::server::routerfactory {
namespace {

namespace static_ = config::static_;
using engine::middlewares::testutil::LogCapture;

// Lets the comparison ignore the order in which the factory walked the entry points.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

static_::Configuration withEntryPoints(std::vector<std::pair<std::string, std::string>> addresses) {
  static_::Configuration conf;
  for (auto& [name, address] : addresses) {
    static_::EntryPoint ep;
    ep.Address = address;
    // A repeated name overwrites the earlier entry.
    conf.EntryPoints[name] = ep;
  }
  return conf;
}

TEST(RouterFactoryTest, EntryPointsBySortedProtocol) {
  // Must exist before the factory, whose constructor writes the log line counted below.
  LogCapture logs;
  RouterFactory factory(
      withEntryPoints({{"web", ":80"}, {"dns", ":53/udp"}, {"secure", ":443/TCP"}, {"odd", ":1/sctp"}}), nullptr,
      nullptr, nullptr);
  // No suffix means TCP, "/TCP" is accepted in upper case, and the unknown "sctp" falls back to
  // TCP.
  EXPECT_EQ(sorted(factory.EntryPointsTCP()), (std::vector<std::string>{"odd", "secure", "web"}));
  EXPECT_EQ(factory.EntryPointsUDP(), (std::vector<std::string>{"dns"}));
  EXPECT_EQ(logs.Matching("Invalid protocol: ").size(), 1u) << logs.All();
}

TEST(RouterFactoryTest, EveryCallBuildsNewRouters) {
  RouterFactory factory(withEntryPoints({{"web", "127.0.0.1:0"}, {"dns", "127.0.0.1:0/udp"}}), nullptr, nullptr,
                        nullptr);
  config::dynamic::Configuration conf;
  ASSERT_TRUE(config::parser::UnmarshalJSON(R"j({"udp": {
    "routers": {"u@p": {"entryPoints": ["dns"], "service": "s"}},
    "services": {"s@p": {"loadBalancer": {"servers": [{"address": "127.0.0.1:53"}]}}}}})j",
                                            conf));
  auto first = factory.CreateRouters(conf);
  auto second = factory.CreateRouters(conf);
  // "web" is present although no router names it. Both counts are asserted first because indexing
  // a missing name below would insert a null.
  ASSERT_EQ(first.TCP.count("web"), 1u);
  ASSERT_EQ(first.UDP.count("dns"), 1u);
  // Both results are still alive here, so different pointers mean different objects.
  EXPECT_NE(first.TCP["web"], second.TCP["web"]);
  EXPECT_NE(first.UDP["dns"], second.UDP["dns"]);
  // Without HTTP routers the plain HTTP handler answers 404 (through the entry-point chain).
  EXPECT_NE(first.TCP["web"]->GetHTTPHandler(), nullptr);
}

}  // namespace
}  // namespace engine::server::routerfactory

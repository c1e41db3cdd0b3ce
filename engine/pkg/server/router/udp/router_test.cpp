/*
 * JSON configurations are built into UDP handlers, and the tests then check which server a handler
 * leads to and which errors the build left in the runtime configuration. Both build and
 * firstTarget keep the tests short: the first returns the handlers with their configuration, the
 * second follows a balancer to the address of its proxy. The service manager is also tested alone,
 * with a context that carries a router's provider.
 */
#include "engine/pkg/server/router/udp/router.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server::router::udp {
namespace {

namespace eudp = ::engine::udp;
namespace runtime = config::runtime;
using engine::middlewares::testutil::LogCapture;

// Bad JSON fails the test but does not stop it, so later mismatches may follow from it.
runtime::Configuration runtimeOf(std::string_view json) {
  config::dynamic::Configuration conf;
  auto st = config::parser::UnmarshalJSON(json, conf);
  EXPECT_TRUE(st.has_value()) << st.error().What();
  return runtime::NewConfig(conf);
}

// The address of the first proxy the balancer hands out.
std::string firstTarget(const eudp::HandlerPtr& handler) {
  // Every failure is returned as text, so a comparison with the expected address prints what went
  // wrong and a null proxy is never followed.
  auto* lb = dynamic_cast<eudp::WRRLoadBalancer*>(handler.get());
  if (!lb) return "not a balancer";
  auto next = lb->Next();
  if (!next) return next.error().What();
  auto* proxy = dynamic_cast<eudp::Proxy*>(next->get());
  return proxy ? proxy->Target() : "not a proxy";
}

// The configuration is kept beside the handlers because the build records its errors there.
struct Built {
  runtime::Configuration conf;
  std::map<std::string, eudp::HandlerPtr> handlers;
};

Built build(std::string_view json, std::vector<std::string> entry_points = {"dns"}) {
  // The configuration is put in place first, as both managers work on this copy and the recorded
  // errors have to end up in the one returned.
  Built b{runtimeOf(json), {}};
  service::udp::Manager services(b.conf.UDPServices);
  Manager routers(&services, &b.conf);
  b.handlers = routers.BuildHandlers({}, entry_points);
  return b;
}

TEST(UDPRouterManagerTest, NameSortingLastServesAndEveryRouterIsBuilt) {
  LogCapture logs;
  auto b = build(R"j({"udp": {
    "routers": {"a@file": {"entryPoints": ["dns"], "service": "one"},
                "b@file": {"entryPoints": ["dns"], "service": "two"}},
    "services": {"one@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:5301"}]}},
                 "two@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:5302"}]}}}}})j");
  ASSERT_EQ(b.handlers.count("dns"), 1u);
  // "b@file" sorts after "a@file", so its service "two" on port 5302 serves.
  EXPECT_EQ(firstTarget(b.handlers["dns"]), "127.0.0.1:5302");
  EXPECT_EQ(logs.Matching("Config has more than one udp router for a given entrypoint.").size(), 1u);
  // Service "one" is created as well, although its handler is not used. That is how a fault in a
  // router that does not serve still gets recorded.
  EXPECT_EQ(logs.Matching("Creating UDP server 0 at 127.0.0.1:5301").size(), 1u);
  EXPECT_EQ(logs.Matching("Creating UDP server 0 at 127.0.0.1:5302").size(), 1u);
}

// "z@file" would win by name, but its service does not exist, so "a@file" takes its place and the
// failure stays visible on "z@file".
TEST(UDPRouterManagerTest, FailingRouterIsRecordedAndTheNextServes) {
  auto b = build(R"j({"udp": {
    "routers": {"a@file": {"entryPoints": ["dns"], "service": "one"},
                "z@file": {"entryPoints": ["dns"], "service": "missing"}},
    "services": {"one@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:5301"}]}}}}})j");
  ASSERT_EQ(b.handlers.count("dns"), 1u);
  EXPECT_EQ(firstTarget(b.handlers["dns"]), "127.0.0.1:5301");
  const auto& z = b.conf.UDPRouters.at("z@file");
  EXPECT_EQ(z->Status, runtime::kStatusDisabled);
  EXPECT_EQ(z->Err.Items(), (std::vector<std::string>{"the udp service \"missing@file\" does not exist"}));
}

// A weighted service that reaches itself again is refused, with the cycle's error on each
// service on it and on the router that uses it; the entry point's other router serves.
TEST(UDPRouterManagerTest, ServicesOnACycleAreLeftOut) {
  // Router z@file asks for x@file, which lists one@file and then y@file, which lists x@file again.
  // one@file is also used by the other router, so it has to survive the failure of x@file.
  auto b = build(R"j({"udp": {
    "routers": {"a@file": {"entryPoints": ["dns"], "service": "one"},
                "z@file": {"entryPoints": ["dns"], "service": "x"}},
    "services": {"one@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:5301"}]}},
                 "x@file": {"weighted": {"services": [{"name": "one@file"}, {"name": "y@file"}]}},
                 "y@file": {"weighted": {"services": [{"name": "x@file"}]}}}}})j");
  ASSERT_EQ(b.handlers.count("dns"), 1u);
  EXPECT_EQ(firstTarget(b.handlers["dns"]), "127.0.0.1:5301");
  const std::vector<std::string> cycle{R"(services refer to each other in a cycle: "x@file" -> "y@file" -> "x@file")"};
  // Both services hold the same text, with the path starting at x@file, where the build entered
  // the cycle.
  for (const auto& info : {b.conf.UDPServices.at("x@file"), b.conf.UDPServices.at("y@file")}) {
    EXPECT_EQ(info->Status, runtime::kStatusDisabled);
    EXPECT_EQ(info->Err.Items(), cycle);
  }
  EXPECT_EQ(b.conf.UDPRouters.at("z@file")->Err.Items(), cycle);
  // Being a child of a refused service leaves no error on one@file.
  EXPECT_TRUE(b.conf.UDPServices.at("one@file")->Err.empty());
}

TEST(UDPRouterManagerTest, EntryPointWithoutABuiltHandlerIsAbsent) {
  // The two entry points are empty for different reasons: "dns" has a router without a service,
  // "other" has no router at all. Neither gets an entry in the result.
  auto b = build(R"j({"udp": {"routers": {"a@file": {"entryPoints": ["dns"]}}}})j", {"dns", "other"});
  EXPECT_TRUE(b.handlers.empty());
  EXPECT_EQ(b.conf.UDPRouters.at("a@file")->Err.Items(),
            (std::vector<std::string>{"the service is missing on the udp router"}));
}

TEST(UDPServiceManagerTest, Services) {
  LogCapture logs;
  auto conf = runtimeOf(R"j({"udp": {"services": {
    "both@file": {"loadBalancer": {"servers": []}, "weighted": {"services": []}},
    "none@file": {},
    "noport@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1"}, {"address": "127.0.0.1:5303"}]}},
    "weighted@other": {"weighted": {"services": [{"name": "noport", "weight": 3}]}},
    "broken@other": {"weighted": {"services": [{"name": "absent"}]}}}}})j");
  service::udp::Manager services(conf.UDPServices);
  // Names without a provider are looked up under "file" from here on.
  auto ctx = provider::AddInContext({}, "router@file");

  // Two empty blocks still count as two types.
  auto both = services.BuildUDP(ctx, "both");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(conf.UDPServices.at("both@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(both.error().What(),
            "cannot create service: multi-types service not supported, consider declaring two different pieces of "
            "service instead");

  auto none = services.BuildUDP(ctx, "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "the udp service \"none@file\" does not have any type defined");
  // A service without a type is disabled too, not just reported to the caller.
  EXPECT_EQ(conf.UDPServices.at("none@file")->Status, runtime::kStatusDisabled);

  auto noport = services.BuildUDP(ctx, "noport");
  ASSERT_TRUE(noport.has_value());
  // The address without a port is skipped with a log line, so the balancer's first proxy is the
  // second server.
  EXPECT_EQ(firstTarget(*noport), "127.0.0.1:5303");
  EXPECT_EQ(logs.Matching("In udp service \\\"noport@file\\\"").size(), 1u) << logs.All();

  // A child without a provider takes the router's provider, not the weighted service's.
  auto weighted = services.BuildUDP(ctx, "weighted@other");
  ASSERT_TRUE(weighted.has_value());
  auto* outer = dynamic_cast<eudp::WRRLoadBalancer*>(weighted->get());
  ASSERT_NE(outer, nullptr);
  // The weighted service is a balancer whose child is a balancer again, so one step is taken here
  // and firstTarget takes the next.
  auto child = outer->Next();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(firstTarget(*child), "127.0.0.1:5303");

  auto broken = services.BuildUDP(ctx, "broken@other");
  ASSERT_FALSE(broken.has_value());
  // The missing child is named with the router's provider, "file", not with "other".
  EXPECT_EQ(broken.error().What(), "the udp service \"absent@file\" does not exist");
  // The failure of a child is returned but does not disable the weighted service.
  EXPECT_EQ(conf.UDPServices.at("broken@other")->Status, runtime::kStatusEnabled);
}

}  // namespace
}  // namespace engine::server::router::udp

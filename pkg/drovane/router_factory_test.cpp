/*
 * Tests the ingress router factory without a server, so no entry point is opened and addresses
 * such as :80 are only configuration text. Each test applies a static configuration, then checks
 * the entry-point lists and the log lines kept by a memory sink; the first also builds routers
 * from a dynamic configuration.
 */
#include "pkg/drovane/router_factory.h"

#include <gtest/gtest.h>

#include "pkg/drovane/drovane_testing.h"

namespace ombrix::drovane {
namespace {

namespace dyn = ::engine::config::dynamic;

TEST(RouterFactoryTest, EntryPointsAreSplitByProtocolAndRoutedByTheirKind) {
  auto sink = std::make_shared<::engine::log::MemorySink>();
  RouterFactory factory(nullptr, ::engine::log::Logger::New({.sink = sink}));
  config::static_::Config conf;
  // An address without a suffix counts as TCP and /udp as UDP, while /quic is refused: "odd" must
  // land in neither list and leave a log line instead.
  for (const auto& [name, address] : std::map<std::string, std::string>{
           {"web", ":80"}, {"dns", ":53/udp"}, {"syslog", ":514/udp"}, {"odd", ":1/quic"}}) {
    conf.Configuration.EntryPoints[name].Address = address;
  }
  factory.ApplyStatic(conf);
  EXPECT_EQ(factory.EntryPointsTCP(), std::vector<std::string>{"web"});
  EXPECT_EQ(factory.EntryPointsUDP(), (std::vector<std::string>{"dns", "syslog"}));
  bool logged = false;
  for (const auto& l : sink->Lines()) logged |= l.find("Invalid protocol, ignoring entrypoint") != std::string::npos;
  EXPECT_TRUE(logged);

  dyn::Configuration d = testing::RouteAll("web", "http://127.0.0.1:1");
  auto& udp = d.UDP.emplace();
  dyn::UDPRouter r;
  r.EntryPoints = {"dns"};
  r.Service = "resolver@cluster";
  // The router refers to its service by name, so this name and the key in udp.Services below must
  // match.
  udp.Routers["dns@cluster"] = r;
  dyn::UDPService s;
  s.LoadBalancer.emplace().Servers.push_back(dyn::UDPServer{.Address = "127.0.0.1:5353", .Port = ""});
  udp.Services["resolver@cluster"] = s;

  auto [tcp_routers, udp_handlers] = factory.CreateRouters(d);
  std::vector<std::string> tcp_names, udp_names;
  for (const auto& [n, r] : tcp_routers) tcp_names.push_back(n);
  for (const auto& [n, h] : udp_handlers) udp_names.push_back(n);
  EXPECT_EQ(tcp_names, std::vector<std::string>{"web"});
  EXPECT_EQ(udp_names, std::vector<std::string>{"dns"}) << "a UDP entry point without a UDP router gets nothing";
}

// What cannot be built from a static configuration is logged and the rest still applies.
TEST(RouterFactoryTest, ApplyStaticLogsWhatItCannotBuild) {
  auto sink = std::make_shared<::engine::log::MemorySink>();
  // The debug level is needed because the access log settings are written with Debugf and checked
  // below.
  RouterFactory factory(nullptr, ::engine::log::Logger::New({.level = ::engine::log::Level::kDebug, .sink = sink}));
  config::static_::Config conf;
  conf.Configuration.EntryPoints["web"].Address = ":80";
  conf.AuthSources["directory"].LDAP.emplace().URL = "ftp://x";
  conf.AuthSources["keys"].JWT.emplace().JWKsFile = "{not a key set";
  auto& access = conf.Configuration.AccessLog.emplace();
  access.FilePath = "/dev/null/access.log";  // a directory that cannot exist
  factory.ApplyStatic(conf);
  // ApplyStatic installs its new state as its last step, so finding "web" shows that none of the
  // three failures cut it short.
  EXPECT_EQ(factory.EntryPointsTCP(), std::vector<std::string>{"web"});

  // The escapes in the details stand for a backslash and a quote in the log line: the error text
  // quotes the source name, and those quotes are escaped again when the line is written.
  const struct {
    std::string_view level, message, detail;
  } want[] = {
      {"error", "unable to create LDAP clients", "authentication source \\\"directory\\\""},
      {"error", "unable to create JWT key sets", "authentication source \\\"keys\\\""},
      {"debug", "Creating the accesslog middleware with conf: {", "/dev/null/access.log"},
      {"warning", "Unable to create access logger", ""},
  };
  for (const auto& w : want) {
    bool logged = false;
    for (const auto& l : sink->Lines()) {
      // Level, message and detail must meet in one line; matches spread over several lines do not
      // count.
      logged |= l.find(fmt::format("level={}", w.level)) != std::string::npos &&
                l.find(w.message) != std::string::npos && l.find(w.detail) != std::string::npos;
    }
    EXPECT_TRUE(logged) << w.message;
  }
}

}  // namespace
}  // namespace ombrix::drovane

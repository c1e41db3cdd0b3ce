/*
 * Runs a Server on loopback ports with nginx upstreams and checks what a client, the log, the
 * descriptor table and the metrics text show. Each test has its own serverFixture, applies a
 * static configuration for the entry points and, in all but one, a dynamic one for the routes, and
 * then looks at the result. One test starts the server before it applies anything and the others
 * start it afterwards, so both orders are covered. Each test calls Stop itself, while the loops
 * the server runs on still exist.
 */
#include "pkg/drovane/server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/metrics/prometheus.h"
#include "pkg/drovane/drovane_testing.h"
#include "pkg/drovane/router_factory.h"
#include "platform/http/nginx_testing.h"
#include "platform/jose/keys_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::drovane {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Nginx;
using platform::http::testing::RawClient;
using platform::orchestration::testing::FreePort;

// Members are destroyed in reverse order, so the server goes first, while the factory it refers to
// and the loops it serves on are still there. Keep it declared last.
struct serverFixture {
  testing::Loops loops;
  std::shared_ptr<::engine::log::MemorySink> sink = std::make_shared<::engine::log::MemorySink>();
  ::engine::log::Logger logger = ::engine::log::Logger::New({.sink = sink});
  info::Store info;
  RouterFactory factory{&info, logger};
  Server server{config::static_::Config{}, factory, logger, loops.Executors()};

  // Searches everything logged since the fixture was built, so a text logged by an earlier step of
  // the same test also counts.
  bool Logged(std::string_view text) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Counts the entries of this process's descriptor directory. The iterator's own open directory is
// among them, but it is in every reading alike, so differences between readings stay right.
int serverOpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// One client connection is kept through all the steps. A step that restarted the entry point would
// cut that connection and the next request on it would fail.
TEST(ProxyServerTest, RoutesSwitchUnderAKeptAliveClient) {
  Nginx one(R"(location / { return 200 "upstream=one;"; })");
  Nginx two(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog();
  serverFixture f;
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());

  // A dynamic configuration applied before Start is in force once the entry point starts.
  f.server.ApplyStatic(testing::OneEntryPoint("web", addr));
  f.server.ApplyDynamic(testing::RouteAll("web", one.URL()));
  f.server.Start();
  auto port = f.server.Port("web");
  // Stops the test here when the entry point is not held, because the next line dereferences the
  // port.
  ASSERT_TRUE(port);
  RawClient client(*port);
  ASSERT_TRUE(client.Connected());
  EXPECT_NE(testing::Get(client).find("upstream=one;"), std::string::npos);

  struct Step {
    std::string name;
    std::function<void()> apply;
    std::string want;
  };
  // The steps run in order and build on each other: the first moves the routes to the second
  // upstream, and the later two expect that answer because they must not disturb it.
  const Step steps[] = {
      {"a new dynamic configuration serves the next request of the same connection",
       [&] { f.server.ApplyDynamic(testing::RouteAll("web", two.URL())); }, "upstream=two;"},
      {"the same static configuration again restarts nothing and keeps the routes",
       [&] { f.server.ApplyStatic(testing::OneEntryPoint("web", addr)); }, "upstream=two;"},
      {"adding an entry point leaves this one alone",
       [&] {
         auto c = testing::OneEntryPoint("web", addr);
         c.Configuration.EntryPoints["other"].Address = "127.0.0.1:" + std::to_string(FreePort());
         f.server.ApplyStatic(c);
       },
       "upstream=two;"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.apply();
    EXPECT_NE(testing::Get(client).find(s.want), std::string::npos);
  }
  // The last step's static configuration added this second entry point, so it must be held by now.
  EXPECT_TRUE(f.server.Port("other"));

  // Changing the address restarts that entry point: its old port is free again.
  const std::string moved = "127.0.0.1:" + std::to_string(FreePort());
  // This configuration names only "web", with a new address, so it tests two changes at once:
  // "web" moves and "other" goes away.
  f.server.ApplyStatic(testing::OneEntryPoint("web", moved));
  EXPECT_FALSE(f.server.Port("other")) << "a removed entry point is shut down";
  // A new connection is needed because the listener has moved. No dynamic configuration is applied
  // again, so the routes must come from the one the server kept.
  RawClient again(*f.server.Port("web"));
  EXPECT_NE(testing::Get(again).find("upstream=two;"), std::string::npos)
      << "the last dynamic configuration is switched into a restarted entry point";
  f.server.Stop();
}

// Follows one entry point name through a failed bind, a retry, an unknown protocol and a change
// from TCP to UDP, all on a server that is already started.
TEST(ProxyServerTest, EntryPointsThatCannotOpenAreSkippedAndRetried) {
  serverFixture f;
  f.server.Start();
  // Hold a port so the entry point cannot bind it.
  const int port = FreePort();
  // A plain listening socket on the same loopback address and port makes the server's own bind
  // fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto conf = testing::OneEntryPoint("web", "127.0.0.1:" + std::to_string(port));
  f.server.ApplyStatic(conf);
  EXPECT_FALSE(f.server.Port("web"));
  EXPECT_TRUE(f.Logged("Unable to start entrypoint, skipping"));
  ::close(fd);
  // The configuration is the same as the one that failed. It must still be tried, so a failed
  // entry point may not be remembered as an unchanged one.
  f.server.ApplyStatic(conf);
  EXPECT_TRUE(f.server.Port("web")) << "the next static configuration tries again";

  // The address names a protocol that is neither TCP nor UDP, and port 1, so the port check below
  // can tell the old address from the new one.
  auto bad = testing::OneEntryPoint("web", "127.0.0.1:1/quic");
  f.server.ApplyStatic(bad);
  // The quotes around the name may be escaped in the captured line, so either spelling is
  // accepted.
  EXPECT_TRUE(f.Logged("Unknown protocol for entrypoint \\\"web\\\", ignoring") ||
              f.Logged("Unknown protocol for entrypoint \"web\", ignoring"));
  EXPECT_EQ(f.server.Port("web"), static_cast<unsigned short>(port)) << "it keeps running with its old address";

  // The same name moving to UDP becomes a UDP entry point.
  f.server.ApplyStatic(testing::OneEntryPoint("web", "127.0.0.1:" + std::to_string(port) + "/udp"));
  // UDP ports are separate from TCP ports, so the same number can be used again. The check shows
  // that the name is held, not that datagrams are served.
  EXPECT_TRUE(f.server.Port("web"));
  f.server.Stop();
}

TEST(ProxyServerTest, ReloadingTheStaticConfigurationLeaksNoAccessLogDescriptor) {
  Nginx one(R"(location / { return 200 "upstream=one;"; })");
  ASSERT_TRUE(one.Running());
  serverFixture f;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ombrix-accesslog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto conf = testing::OneEntryPoint("web", "127.0.0.1:" + std::to_string(FreePort()));
  conf.Configuration.AccessLog.emplace().FilePath = (dir / "access.log").string();
  f.server.ApplyStatic(conf);
  f.server.ApplyDynamic(testing::RouteAll("web", one.URL()));
  f.server.Start();
  {
    // The inner scope closes this client before the descriptors are counted.
    RawClient c(*f.server.Port("web"));
    EXPECT_NE(testing::Get(c).find("upstream=one;"), std::string::npos);
  }
  // Taken after a served request, so that what serving has already opened is part of the baseline.
  const int before = serverOpenDescriptors();
  // One descriptor leaked per reload would add 20, well above the margin of 2 allowed below.
  for (int i = 0; i < 20; ++i) f.server.ApplyStatic(conf);
  RawClient c(*f.server.Port("web"));
  EXPECT_NE(testing::Get(c).find("upstream=one;"), std::string::npos);
  // Client and server share this process, so the open connection "c" alone accounts for two
  // descriptors, one at each end. Closing may lag behind the reloads, hence the wait of up to five
  // seconds.
  EXPECT_TRUE(testing::Eventually([&] { return serverOpenDescriptors() <= before + 2; }, 5s))
      << "descriptors grew from " << before << " to " << serverOpenDescriptors();
  f.server.Stop();
  std::filesystem::remove_all(dir);
}

// The plugin middlewares reach the ingress router factory: a router guarded by a JWT
// middleware over an authentication source of the cluster's static configuration refuses a
// request without a token and passes one with a valid token.
TEST(ProxyServerTest, PluginMiddlewaresGuardRoutesWithTheStaticConfigurationsSources) {
  Nginx site(R"(location / { return 200 "upstream=site;"; })");
  ASSERT_TRUE(site.Running()) << site.ErrorLog();
  serverFixture f;
  auto conf = testing::OneEntryPoint("web", "127.0.0.1:" + std::to_string(FreePort()));
  // The token further down is signed with this same secret, and the middleware finds the source by
  // its key, "tokens".
  conf.AuthSources["tokens"].JWT.emplace().SigningSecret = "shared-secret";
  f.server.ApplyStatic(conf);
  auto dynamic = testing::RouteAll("web", site.URL());
  ::engine::config::dynamic::Middleware jwt;
  jwt.Plugin.emplace().JWTAuth.emplace().Source = "tokens";
  dynamic.HTTP->Middlewares["jwt@cluster"] = jwt;
  // The router refers to the middleware by the exact key it was stored under, so both names must
  // change together.
  dynamic.HTTP->Routers["all@cluster"]->Middlewares = {"jwt@cluster"};
  f.server.ApplyDynamic(dynamic);
  f.server.Start();
  auto port = f.server.Port("web");
  ASSERT_TRUE(port);

  RawClient anonymous(*port);
  ASSERT_TRUE(anonymous.Send("GET / HTTP/1.1\r\nHost: proxy.test\r\n\r\n"));
  // Reads just the status line. The spaces around 401 make it match the status code and not digits
  // inside something else.
  EXPECT_NE(anonymous.ReadUntil("\r\n").find(" 401 "), std::string::npos);

  // The "exp" claim counts seconds since the Unix epoch, so the token made below stays valid for
  // 60 seconds from now.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string token =
      platform::jose::testing::SignToken("HS256", platform::jose::Key::Symmetric("shared-secret"), "",
                                         R"({"exp":)" + std::to_string(now.count() + 60) + "}");
  RawClient bearer(*port);
  ASSERT_TRUE(bearer.Send("GET / HTTP/1.1\r\nHost: proxy.test\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  EXPECT_NE(bearer.ReadUntil(";").find("upstream=site;"), std::string::npos);
  f.server.Stop();
}

// The series state learns each applied dynamic configuration, so the series of the entry point
// and of the service it routes to stay in every scrape instead of being dropped at the first.
TEST(ProxyServerTest, PrometheusSeriesOfTheAppliedConfigurationSurviveScrapes) {
  Nginx one(R"(location / { return 200 "upstream=one;"; })");
  ASSERT_TRUE(one.Running()) << one.ErrorLog();
  serverFixture f;
  // The metrics text is fetched without naming a server, so an entry point name that no other test
  // here uses keeps these series apart from theirs.
  auto conf = testing::OneEntryPoint("scraped", "127.0.0.1:" + std::to_string(FreePort()));
  auto& prometheus = conf.Configuration.Metrics.emplace().Prometheus.emplace();
  // Comes before the two label switches, so that the defaults cannot overwrite them.
  prometheus.SetDefaults();
  prometheus.AddEntryPointsLabels = true;
  prometheus.AddServicesLabels = true;
  f.server.ApplyStatic(conf);
  f.server.ApplyDynamic(testing::RouteAll("scraped", one.URL()));
  f.server.Start();
  RawClient client(*f.server.Port("scraped"));
  ASSERT_NE(testing::Get(client).find("upstream=one;"), std::string::npos);

  // Each text stops before the sample value, and the first also before any further labels, so
  // neither the counts nor those labels matter.
  const std::string series[] = {
      R"(drovane_entrypoint_requests_total{code="200",entrypoint="scraped")",
      R"(drovane_service_requests_total{code="200",method="GET",protocol="http",service="upstream@cluster"})"};
  // The second scrape is the one that matters: a series dropped by the first would still have
  // appeared in the first.
  for (int scrape = 1; scrape <= 2; ++scrape) {
    const std::string text = ::engine::metrics::PrometheusExpositionText();
    for (const auto& s : series) EXPECT_NE(text.find(s), std::string::npos) << "scrape " << scrape << ": " << s;
  }
  f.server.Stop();
}

}  // namespace
}  // namespace ombrix::drovane

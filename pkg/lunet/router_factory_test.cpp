/*
 * Runs a mesh proxy from end to end: a static configuration from BuildStaticConfig, a router
 * factory, a server, and an nginx that plays the pod. The dynamic configuration is written by hand
 * in the merged form, with provider suffixes on the names. Raw HTTP requests then check the ping
 * handler, one mesh route and the refusal of an unknown host.
 */
#include "pkg/lunet/router_factory.h"

#include <gtest/gtest.h>

#include "mesh/pkg/provider/provider.h"
#include "pkg/drovane/drovane_testing.h"
#include "pkg/drovane/server.h"
#include "pkg/lunet/static.h"
#include "platform/http/nginx_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::lunet {
namespace {

namespace dyn = engine::config::dynamic;
namespace drovane_testing = ombrix::drovane::testing;

// The mesh configuration as the watcher merges it: the base records under "lunet-internal",
// and one mesh router on "http-5000" to `upstream` (a pod), under "lunet".
dyn::Configuration LunetRoutesConfig(const std::string& upstream) {
  const auto base = ::mesh::provider::BaseConfiguration();
  dyn::Configuration c;
  auto& http = c.HTTP.emplace();
  for (const auto& [name, r] : base.HTTP->Routers) http.Routers[name + "@lunet-internal"] = r;
  for (const auto& [name, s] : base.HTTP->Services) http.Services[name + "@lunet-internal"] = s;
  for (const auto& [name, m] : base.HTTP->Middlewares) http.Middlewares[name + "@lunet-internal"] = m;
  // Ping gets an explicit router here because the test passes its configuration straight to the
  // server, with no provider to add one.
  http.Routers["ping@internal"] =
      dyn::Router{.EntryPoints = {"drovane"}, .Service = "ping@internal", .Rule = "PathPrefix(`/ping`)"};
  http.Routers["shop-web-80@lunet"] = dyn::Router{.EntryPoints = {"http-5000"},
                                                  .Service = "shop-web-80@lunet",
                                                  .Rule = "Host(`web.shop.lunet`) || Host(`10.0.0.5`)"};
  dyn::Service svc;
  auto& lb = svc.LoadBalancer.emplace();
  // The defaults are filled in before the server is added, so that they can't overwrite it.
  lb.SetDefaults();
  lb.Servers.push_back(dyn::Server{.URL = upstream});
  http.Services["shop-web-80@lunet"] = svc;
  return c;
}

TEST(LunetRouterFactory, MeshProxyServesPingAndRoutesToAPod) {
  platform::http::testing::Nginx pod(R"(location / { return 200 "pod=web;"; })");
  ASSERT_TRUE(pod.Running()) << pod.ErrorLog();
  drovane_testing::Loops loops;
  auto logger = engine::log::Logger::New({.sink = std::make_shared<engine::log::MemorySink>()});
  auto factory = NewRouterFactory(logger);
  {
    ombrix::config::static_::Config cluster;
    cluster.Mesh.emplace().SetDefaults();
    // One HTTP port gives just "http-5000", the entry point the mesh route names. With no UDP
    // ports, the loop below may replace each address without keeping a "/udp" suffix.
    cluster.Mesh->HTTPPortLimit = 1;
    cluster.Mesh->TCPPortLimit = 0;
    cluster.Mesh->UDPPortLimit = 0;
    auto cfg = BuildStaticConfig(cluster);
    // Free loopback ports in place of the fixed ones, which other processes may hold.
    for (auto& [name, ep] : cfg.Configuration.EntryPoints) {
      // Only the address changes. The names stay, so routers still match and server.Port finds the
      // real port by name.
      ep.Address = "127.0.0.1:" + std::to_string(platform::orchestration::testing::FreePort());
    }
    ombrix::drovane::Server server(cfg, *factory, logger, loops.Executors());
    // Applied before Start, so the routes are in place when the first connection arrives.
    server.ApplyDynamic(LunetRoutesConfig(pod.URL()));
    server.Start();

    auto api = server.Port("drovane");
    ASSERT_TRUE(api);
    platform::http::testing::RawClient pingClient(*api);
    ASSERT_TRUE(pingClient.Connected());
    ASSERT_TRUE(pingClient.Send("GET /ping HTTP/1.1\r\nHost: mesh.test\r\n\r\n"));
    // The status code comes before any "OK" in the response, so it has been read by the time this
    // returns.
    const auto pong = pingClient.ReadUntil("OK");
    EXPECT_NE(pong.find(" 200 "), std::string::npos) << pong;

    auto mesh = server.Port("http-5000");
    ASSERT_TRUE(mesh);
    platform::http::testing::RawClient client(*mesh);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: web.shop.lunet\r\n\r\n"));
    // The pod's body ends with ";", so reading up to it uses up the first response. The next
    // request goes over the same connection and its read starts at the new status line.
    EXPECT_NE(client.ReadUntil(";").find("pod=web;"), std::string::npos);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: other.shop.lunet\r\n\r\n"));
    EXPECT_NE(client.ReadUntil("\r\n").find("404"), std::string::npos) << "no mesh route for other hosts";
    server.Stop();
  }
  // The server holds a reference to the factory, so the factory goes only after the block above
  // has destroyed the server.
  factory.reset();
}

}  // namespace
}  // namespace ombrix::lunet

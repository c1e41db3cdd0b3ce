// The custom-resource provider driving a real engine: the configuration watcher, the router
// factory and an HTTP entry point, with the fake API server as its cluster and a loopback
// upstream behind a Kubernetes Service.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/cmd/harness/applier.h"
#include "engine/pkg/config/file/file.h"
#include "engine/pkg/provider/kubernetes/crd/crd_testing.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"
#include "platform/core/runtime.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::provider::kubernetes::crd {
namespace {

using namespace std::chrono_literals;

// Polls for about 15 seconds, 300 pauses of 50 milliseconds, plus the time the condition itself
// takes. The final call catches a change that happened during the last pause.
bool ProxyWaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(CRDProxyTest, IngressRouteOnTheClusterBecomesARouteTheProxyServes) {
  // The upstream echoes the path, so the reply proves both that the request arrived here and that
  // the path was forwarded unchanged.
  platform::http::testing::TestServer upstream(platform::http::HandlerFunc(
      [](platform::http::ResponseWriter& w, platform::http::Request& r) -> asio::awaitable<void> {
        const std::string body = "upstream saw " + r.url.path;
        co_await w.Write(body);
      }));
  testing::Cluster cluster;
  cluster.Add(k8s::kServicesResource, testing::ServiceJSON("default", "whoami", 80));
  // The Service port is 80 but the Endpoints carry the upstream's real port, so a request gets
  // through only if the proxy dials the Endpoints port.
  cluster.Add(k8s::kEndpointsResource, testing::EndpointsJSON("default", "whoami", upstream.Port(), {"127.0.0.1"}));
  const std::string ca_path = ::testing::TempDir() + "/crd-proxy-ca.pem";
  std::ofstream(ca_path) << cluster.api.CAPEM();

  config::static_::Configuration static_config;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  ASSERT_TRUE(config::file::DecodeContent("entryPoints:\n  web:\n    address: \"127.0.0.1:0\"\n", ".yaml",
                                          config::parser::Ref(static_config)));
  platform::core::Runtime rt({.data_loops = 1});
  rt.Start();
  std::vector<asio::any_io_executor> loops{rt.DataLoop(0).get_executor()};
  platform::core::Context ctx;
  server::TCPEntryPoints tcp;
  auto ep = server::NewTCPEntryPoint(ctx, static_config.EntryPoints["web"], loops);
  ASSERT_TRUE(ep);
  // The chosen port must be read before the entry point is moved into tcp on the next statement.
  const auto port = (*ep)->Port();
  tcp.Add("web", std::move(*ep));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/users";
  {
    // Pool, applier and watcher live in an inner scope so that they are gone before the entry
    // points and the runtime they work with are stopped.
    safe::Pool pool(ctx);
    cmd::harness::Applier applier(static_config, pool, nullptr, nullptr, &tcp, nullptr);
    auto provider = std::make_shared<Provider>();
    provider->Endpoint = cluster.api.URL();
    provider->Token = cluster.api.Token();
    provider->CertAuthFilePath = ca_path;
    server::ConfigurationWatcher watcher(pool, provider, 0s, {"web"});
    // The listener holds applier and ctx by reference, so both must outlive the last delivery.
    watcher.AddListener("routers", [&](const dynamic::Configuration& conf) { applier.Apply(ctx, conf); });
    watcher.Start();
    tcp.Start();

    cluster.Add(
        v1alpha1::kIngressRoutes,
        R"x({"metadata":{"name":"web","namespace":"default"},"spec":{"entryPoints":["web"],)x"
        R"x("routes":[{"match":"PathPrefix(`/api`)","kind":"Rule","services":[{"name":"whoami","port":80}]}]}})x");
    std::string last;
    // Each attempt records its status and body, or its error, in last. That explains a timeout and
    // leaves the successful reply for the comparison below.
    EXPECT_TRUE(ProxyWaitFor([&] {
      auto res = platform::wirehttp::Get(url, 2s);
      last = res ? std::to_string(res->status) + " " + res->body : res.error().What();
      return res && res->status == 200;
    })) << last;
    EXPECT_EQ(last, "200 upstream saw /api/users");

    // Without the route the entry point still listens but has nothing to match, so 404 is expected
    // rather than a refused connection.
    cluster.api.Delete(v1alpha1::kIngressRoutes, "default", "web");
    EXPECT_TRUE(ProxyWaitFor([&] {
      auto res = platform::wirehttp::Get(url, 2s);
      last = res ? std::to_string(res->status) + " " + res->body : res.error().What();
      return res && res->status == 404;
    })) << last;

    // Sources stop before their consumer: pool and watcher end first, so no configuration reaches
    // the applier once it is closed.
    pool.Stop();
    watcher.Stop();
    applier.Close();
  }
  tcp.Stop();
  rt.Stop();
}

}  // namespace
}  // namespace engine::provider::kubernetes::crd

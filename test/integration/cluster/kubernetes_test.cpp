// Real ombrix processes with a Kubernetes cluster as their configuration source: one controller
// whose static configuration enables the custom-resource and the Ingress providers against a
// fake Kubernetes API server started here, one ingress proxy, and nginx upstreams as the
// Endpoints' addresses. What the cluster holds is what the proxy serves.
#include <gtest/gtest.h>

#include "engine/pkg/provider/kubernetes/crd/drovane/v1alpha1/types.h"
#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/store.h"
#include "pkg/config/manager.h"
#include "pkg/service/manager.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/support_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

namespace k8s = ::engine::provider::kubernetes::k8s;
namespace crdkinds = ::engine::provider::kubernetes::crd::v1alpha1;

// Takes the resource kind separately from the object: `gvr` says where the object goes, and `text`
// must be one complete JSON document. The assertion on a parse error returns from this helper
// alone, so the calling test is marked failed but runs on, without the object.
void kubeApply(k8s::testing::FakeAPIServer& api, const k8s::GroupVersionResource& gvr, std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  api.Apply(gvr, std::move(v));
}

// A Service "name" in default with port 80 named "http", and its Endpoints at 127.0.0.1:port.
void kubeBackend(k8s::testing::FakeAPIServer& api, const std::string& name, uint16_t port) {
  // Doubled braces are fmt's escape for literal ones, so only the single `{}` takes an argument.
  kubeApply(api, k8s::kServicesResource,
            fmt::format(R"({{"metadata":{{"name":"{}","namespace":"default"}},)"
                        R"("spec":{{"type":"ClusterIP","ports":[{{"name":"http","port":80}}]}}}})",
                        name));
  kubeApply(api, k8s::kEndpointsResource,
            fmt::format(R"({{"metadata":{{"name":"{}","namespace":"default"}},)"
                        R"("subsets":[{{"addresses":[{{"ip":"127.0.0.1"}}],"ports":[{{"name":"http","port":{}}}]}}]}})",
                        name, port));
}

// The whole answer (head and body) to one request for `path` with `host` on `port`.
std::string kubeRequest(uint16_t port, const std::string& host, const std::string& path) {
  platform::http::testing::RawClient client(port);
  if (!client.Connected()) return "";
  // "Connection: close" makes the server end the connection after its answer, which gives ReadAll
  // an end to read up to. Failing to connect or send yields an empty string instead of a test
  // failure, so callers can poll with this function while the proxy is not listening yet.
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) return "";
  return client.ReadAll();
}

// Holds the fake API server and the two node processes of one test. A test calls StartNodes
// itself, so it can put objects on the API server first, and then applies StaticConfig, which is
// what points the controller at that server.
class KubernetesCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("ombrix-k8s-it-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "c1");
    peer_ = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
    // Every kind the test applies or deletes is in this list, along with further custom resources
    // and Secrets; all are registered before a node starts.
    for (const auto& gvr :
         {crdkinds::kIngressRoutes, crdkinds::kIngressRouteTCPs, crdkinds::kIngressRouteUDPs, crdkinds::kMiddlewares,
          crdkinds::kTLSOptions, crdkinds::kTLSStores, crdkinds::kDrovaneServices, k8s::kServicesResource,
          k8s::kEndpointsResource, k8s::kSecretsResource, k8s::kIngressesV1}) {
      api_.Serve(gvr);
    }
    // The controller is a separate process and gets the API server's CA through this file, which
    // StaticConfig names as CertAuthFilePath.
    writeFile(root_ / "ca.pem", api_.CAPEM());
  }
  // Both processes go before the directory that holds their state, sockets and logs. After a
  // failure the directory stays for inspection.
  void TearDown() override {
    proxy_.reset();
    controller_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path ControlSocket() const { return root_ / "c1" / "cluster.sock"; }

  // Returns with both nodes up, or with a fatal failure that ends only this method; callers need
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartNodes() {
    // One address serves as bind address, advertised address and sole discovery peer, so the
    // controller forms a cluster of one.
    controller_ = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root_ / "state").string(),
                                 "--socket=" + ControlSocket().string(), "--bind=" + peer_, "--advertise=" + peer_,
                                 "--jointoken.file.path=" + (root_ / "tokens").string(),
                                 "--discovery.static.peers=" + peer_,
                                 "--api.socket=" + (root_ / "c1" / "omctl.sock").string(), "--log.level=debug"},
        root_ / "c1.log");
    // The proxy is given this token directory to join with, so it starts only once the controller
    // has written the proxy's token.
    ASSERT_TRUE(waitFor([&] { return fs::exists(root_ / "tokens" / "proxy"); }, 30s)) << Logs();
    proxy_ = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{
            "proxy", "--name=p1", "--statedir=" + (root_ / "proxystate").string(),
            "--jointoken.file.path=" + (root_ / "tokens").string(), "--discovery.static.peers=" + peer_,
            "--distributed.listen=127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)), "--log.level=debug"},
        root_ / "p1.log");
    ASSERT_TRUE(waitFor([&] { return NodeReady(ControlSocket(), "p1"); }, 30s)) << Logs();
  }

  // The cluster static configuration: entry points "web" (HTTP) and "tcp", and both
  // Kubernetes providers on the fake API server; the Ingress provider publishes the proxies'
  // loopback address.
  ombrix::config::static_::Config StaticConfig() const {
    ombrix::config::static_::Config c;
    for (const auto& [name, port] : {std::pair{"web", web_}, std::pair{"tcp", tcp_}}) {
      engine::config::static_::EntryPoint ep;
      // Defaults come first so that the address set next is not overwritten by them.
      ep.SetDefaults();
      ep.Address = "127.0.0.1:" + std::to_string(port);
      c.Configuration.EntryPoints[name] = ep;
    }
    auto& providers = c.Configuration.Providers.emplace();
    auto& crd = providers.KubernetesCRD.emplace();
    crd.Endpoint = api_.URL();
    crd.Token = api_.Token();
    crd.CertAuthFilePath = (root_ / "ca.pem").string();
    auto& ingress = providers.KubernetesIngress.emplace();
    ingress.Endpoint = api_.URL();
    ingress.Token = api_.Token();
    ingress.CertAuthFilePath = (root_ / "ca.pem").string();
    // This address is what the test later expects to find in the Ingress's status.
    ingress.IngressEndpoint = engine::config::static_::KubernetesIngressEndpoint{.IP = "127.0.0.1"};
    return c;
  }

  // Either process may be absent, as when StartNodes fails before the proxy exists. The cut keeps
  // the start of each log, so the latest lines of a long one are not shown.
  std::string Logs() const {
    std::string out;
    if (controller_) out += "---- controller\n" + controller_->Log().substr(0, 30000);
    if (proxy_) out += "---- proxy\n" + proxy_->Log().substr(0, 10000);
    return out;
  }

  // Declared before the processes, so it is destroyed after them.
  k8s::testing::FakeAPIServer api_;
  fs::path root_;
  std::string peer_;
  const uint16_t web_ = freePort(SOCK_STREAM);
  const uint16_t tcp_ = freePort(SOCK_STREAM);
  std::unique_ptr<OmbrixProcess> controller_;
  std::unique_ptr<OmbrixProcess> proxy_;
};

TEST_F(KubernetesCluster, CustomResourcesAndIngressesOnTheClusterAreServedByTheIngressProxy) {
  platform::http::testing::Nginx crdSite(R"(location / { return 200 "upstream=crd;"; })");
  platform::http::testing::Nginx ingressSite(R"(location / { return 200 "upstream=ingress;"; })");
  platform::http::testing::Nginx tcpSite(R"(location / { return 200 "upstream=tcp;"; })");
  ASSERT_TRUE(crdSite.Running() && ingressSite.Running() && tcpSite.Running()) << crdSite.ErrorLog();
  // The backends exist before the controller starts, so the routes applied later refer to Services
  // already there.
  kubeBackend(api_, "crd-site", crdSite.Port());
  kubeBackend(api_, "ingress-site", ingressSite.Port());
  kubeBackend(api_, "tcp-site", tcpSite.Port());

  ASSERT_NO_FATAL_FAILURE(StartNodes());
  // The test acts as a management client inside its own process: the record store and the service
  // manager share this one connection object to the controller's socket.
  auto control = std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket().string());
  ombrix::config::StaticManager statics(
      std::make_shared<ombrix::config::ClusterRecords>(std::make_shared<ombrix::cluster::Store>(control)),
      std::make_shared<ombrix::config::ServiceScheduler>(std::make_shared<ombrix::service::Manager>(control)),
      engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr}));
  const platform::core::Context ctx;
  ASSERT_TRUE(statics.Apply(ctx, StaticConfig()));

  // An IngressRoute with a Middleware of its namespace, and an Ingress on the web entry point.
  kubeApply(api_, crdkinds::kMiddlewares,
            R"({"metadata":{"name":"tag","namespace":"default"},)"
            R"("spec":{"headers":{"customResponseHeaders":{"X-Route":"from-crd"}}}})");
  // The delimiter x is needed because the rule ends in `)` followed by a quote, which would close
  // a plain raw string early.
  kubeApply(api_, crdkinds::kIngressRoutes,
            R"x({"metadata":{"name":"crd","namespace":"default"},"spec":{"entryPoints":["web"],)x"
            R"x("routes":[{"match":"Host(`crd.test`)","kind":"Rule","middlewares":[{"name":"tag"}],)x"
            R"x("services":[{"name":"crd-site","port":80}]}]}})x");
  kubeApply(api_, k8s::kIngressesV1,
            R"({"metadata":{"name":"site","namespace":"default",)"
            R"("annotations":{"drovane.ingress.kubernetes.io/router.entrypoints":"web"}},)"
            R"("spec":{"rules":[{"host":"ingress.test","http":{"paths":[{"path":"/","pathType":"Prefix",)"
            R"("backend":{"service":{"name":"ingress-site","port":{"number":80}}}}]}}]}})");

  // Keeps the latest answer, both for the failure message and for the checks that follow a
  // successful wait.
  std::string last;
  ASSERT_TRUE(waitFor(
      [&] {
        last = kubeRequest(web_, "crd.test", "/");
        return last.find("upstream=crd;") != std::string::npos;
      },
      60s))
      << last << "\n"
      << Logs();
  EXPECT_NE(last.find("X-Route: from-crd\r\n"), std::string::npos) << last;
  ASSERT_TRUE(waitFor(
      [&] {
        last = kubeRequest(web_, "ingress.test", "/any");
        return last.find("upstream=ingress;") != std::string::npos;
      },
      60s))
      << last << "\n"
      << Logs();
  EXPECT_EQ(last.find("X-Route"), std::string::npos) << "the Middleware is the IngressRoute's only\n" << last;

  // The Ingress's status holds the published address, written once: the rebuild that the
  // write itself causes finds it set.
  const std::string statusPath = "/namespaces/default/ingresses/site/status";
  // The skip message shows that a later pass found the status already set. Counting the writes
  // before it could miss a second one still to come.
  ASSERT_TRUE(waitFor(
      [&] { return controller_->Log().find("Skipping status update on ingress default/site") != std::string::npos; },
      30s))
      << Logs();
  auto site = api_.Get(k8s::kIngressesV1, "default", "site");
  ASSERT_TRUE(site);
  // Compares the whole status, so an extra address or field fails too.
  EXPECT_EQ(json::serialize((*site)["status"]), R"({"loadBalancer":{"ingress":[{"ip":"127.0.0.1"}]}})");
  EXPECT_EQ(api_.Count("PUT", statusPath), 1u);

  // An IngressRouteTCP passes the bytes through on the tcp entry point.
  kubeApply(api_, crdkinds::kIngressRouteTCPs,
            R"x({"metadata":{"name":"raw","namespace":"default"},"spec":{"entryPoints":["tcp"],)x"
            R"x("routes":[{"match":"HostSNI(`*`)","services":[{"name":"tcp-site","port":80}]}]}})x");
  ASSERT_TRUE(waitFor(
      [&] {
        // HostSNI(`*`) takes any connection, so the host name here plays no part in the routing.
        last = kubeRequest(tcp_, "anything.test", "/");
        return last.find("upstream=tcp;") != std::string::npos;
      },
      60s))
      << last << "\n"
      << Logs();
  EXPECT_NE(last.find("Server: nginx"), std::string::npos) << "nginx's own answer, untouched\n" << last;

  // Deleting the Ingress removes its route and leaves the IngressRoute's; the Ingress is gone,
  // so nothing more is written to its status.
  api_.Delete(k8s::kIngressesV1, "default", "site");
  ASSERT_TRUE(waitFor(
      [&] {
        last = kubeRequest(web_, "ingress.test", "/any");
        // An empty answer does not match, so a proxy that has stopped answering cannot pass for a
        // removed route.
        return last.starts_with("HTTP/1.1 404");
      },
      60s))
      << last << "\n"
      << Logs();
  // Asked once without waiting, since this route should have been served throughout.
  EXPECT_NE(kubeRequest(web_, "crd.test", "/").find("upstream=crd;"), std::string::npos);
  EXPECT_EQ(api_.Count("PUT", statusPath), 1u);

  // And deleting the IngressRoute removes its route.
  api_.Delete(crdkinds::kIngressRoutes, "default", "crd");
  EXPECT_TRUE(waitFor(
      [&] {
        last = kubeRequest(web_, "crd.test", "/");
        return last.starts_with("HTTP/1.1 404");
      },
      60s))
      << last << "\n"
      << Logs();
}

}  // namespace
}  // namespace integration

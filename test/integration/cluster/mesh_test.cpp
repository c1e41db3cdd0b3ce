// The service mesh in a Kubernetes cluster of real processes: a controller that stores its join
// tokens in Kubernetes (so it runs the mesh), with the fake API server as its in-cluster API, a
// mesh proxy and an ingress proxy. The mesh proxy serves its readiness ping and the services'
// mesh port, forwarding to nginx upstreams that stand in for the pods, follows a change of an
// SMI traffic split, and the ingress proxy's cluster API shows the topology.
//
// The mesh proxy listens on its fixed ports (1081, 1082, 8080 and one port of each mesh kind), as
// in a cluster; the test is skipped when one of them is taken.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "../harness_testing.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/store.h"
#include "pkg/config/manager.h"
#include "pkg/service/manager.h"
#include "platform/core/encoding.h"
#include "platform/http/nginx_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;
namespace kube = engine::provider::kubernetes::k8s;

const kube::GroupVersionResource kMeshRunServices{"", "v1", "services"};
const kube::GroupVersionResource kMeshRunEndpoints{"", "v1", "endpoints"};
const kube::GroupVersionResource kMeshRunPods{"", "v1", "pods"};
const kube::GroupVersionResource kMeshRunSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kMeshRunSplits{"split.smi-spec.io", "v1alpha2", "trafficsplits"};

// Whether nothing listens on the TCP `port` or the UDP `udp` port of every address.
bool meshRunPortFree(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// What curl gets for `url` with the Host header `host` (none when empty); empty on failure.
std::string meshRunGet(const std::string& url, const std::string& host = "") {
  std::string cmd = "curl -s -m 3 ";
  if (!host.empty()) cmd += "-H 'Host: " + host + "' ";
  return run(cmd + "'" + url + "' 2>/dev/null");
}

// The fake API server with the kinds the mesh and the token store read, and the objects of one
// namespace "shop": services with one port 5000 each, their pods and endpoints on loopback.
class MeshRunKubernetes {
 public:
  MeshRunKubernetes() {
    for (const auto& gvr : {kMeshRunServices, kMeshRunEndpoints, kMeshRunPods, kMeshRunSecrets, kMeshRunSplits}) {
      api_.Serve(gvr);
    }
  }
  kube::testing::FakeAPIServer& API() { return api_; }
  uint16_t Port() const {
    const std::string url = api_.URL();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // Service `name` whose one pod is the upstream on `podPort` (none: a service without pods).
  void AddService(const std::string& name, const std::string& clusterIP, std::optional<uint16_t> podPort) {
    const int target = podPort.value_or(80);
    const json::object meta{{"name", name}, {"namespace", "shop"}};
    const json::object port{{"name", "http"}, {"protocol", "TCP"}, {"port", 5000}, {"targetPort", target}};
    api_.Apply(kMeshRunServices,
               json::object{{"metadata", meta},
                            {"spec", json::object{{"clusterIP", clusterIP}, {"ports", json::array{port}}}}});
    if (!podPort) return;
    const std::string pod = name + "-pod";
    const json::object container{{"name", "app"}, {"ports", json::array{json::object{{"containerPort", target}}}}};
    api_.Apply(
        kMeshRunPods,
        json::object{{"metadata", json::object{{"name", pod}, {"namespace", "shop"}}},
                     {"spec", json::object{{"serviceAccountName", name}, {"containers", json::array{container}}}},
                     {"status", json::object{{"podIP", "127.0.0.1"}}}});
    const json::object address{{"ip", "127.0.0.1"},
                               {"targetRef", json::object{{"kind", "Pod"}, {"name", pod}, {"namespace", "shop"}}}};
    const json::object subset{{"addresses", json::array{address}},
                              {"ports", json::array{json::object{{"name", "http"}, {"port", target}}}}};
    api_.Apply(kMeshRunEndpoints, json::object{{"metadata", meta}, {"subsets", json::array{subset}}});
  }
  // The split of "web" between "web-v1" and "web-v2" with these weights.
  void Split(int v1, int v2) {
    const json::array backends{json::object{{"service", "web-v1"}, {"weight", v1}},
                               json::object{{"service", "web-v2"}, {"weight", v2}}};
    api_.Apply(kMeshRunSplits, json::object{{"apiVersion", "split.smi-spec.io/v1alpha2"},
                                            {"kind", "TrafficSplit"},
                                            {"metadata", json::object{{"name", "web-split"}, {"namespace", "shop"}}},
                                            {"spec", json::object{{"service", "web"}, {"backends", backends}}}});
  }

  // The join token of `role` ("controller" or "proxy") that the controller stored; empty until then.
  std::string Token(const std::string& secret, const std::string& role) {
    auto stored = api_.Get(kMeshRunSecrets, "lunet", secret);
    if (!stored) return "";
    const auto* data = stored->if_contains("data");
    if (!data || !data->is_object()) return "";
    const auto* value = data->as_object().if_contains(role);
    if (!value || !value->is_string()) return "";
    auto raw = platform::core::Base64Decode(value->as_string());
    return raw ? *raw : "";
  }

 private:
  kube::testing::FakeAPIServer api_;
};

class MeshInACluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::http::testing::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    if (!PrivateMountsAvailable()) GTEST_SKIP() << "no mount namespaces here: the controller needs its own";
    // Leased first, so that no other test's port pick hands them out while this one runs.
    for (uint16_t port : {1081, 1082, 8080, 5000, 10000}) {
      platform::core::testing::LoopbackPortLeases::Hold(SOCK_STREAM, port);
      if (!meshRunPortFree(port, SOCK_STREAM)) GTEST_SKIP() << "the mesh proxy's port " << port << " is taken";
    }
    platform::core::testing::LoopbackPortLeases::Hold(SOCK_DGRAM, 15000);
    if (!meshRunPortFree(15000, SOCK_DGRAM)) GTEST_SKIP() << "the mesh proxy's UDP port 15000 is taken";
    root_ = fs::path("/tmp") / ("ombrix-mesh-it-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "account");
    fs::create_directories(root_ / "c1");
    peer_ = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
  }
  void TearDown() override {
    for (auto& [name, p] : procs_) p.reset();
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  fs::path ControlSocket() const { return root_ / "c1" / "cluster.sock"; }
  std::vector<std::string> ProxyArgs(const std::string& name, const std::string& token, const std::string& role) {
    return {"proxy",
            "--name=" + name,
            "--statedir=" + (root_ / (name + "-state")).string(),
            "--jointoken.value=" + token,
            "--discovery.static.peers=" + peer_,
            "--distributed.listen=127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)),
            "--role=" + role,
            "--log.level=debug"};
  }
  std::string Logs() const {
    std::string out;
    for (const auto& [name, p] : procs_)
      if (p) out += "---- " + name + "\n" + p->Log().substr(0, 30000);
    return out;
  }

  fs::path root_;
  std::string peer_;
  std::map<std::string, std::unique_ptr<OmbrixProcess>> procs_;
};

TEST_F(MeshInACluster, MeshProxiesServeTheServicesAndFollowASplitAndIngressProxiesShowTheTopology) {
  platform::http::testing::Nginx one(R"(location / { return 200 "upstream=one;"; })");
  platform::http::testing::Nginx two(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog();
  MeshRunKubernetes k8s;
  k8s.AddService("web", "10.0.0.10", std::nullopt);
  k8s.AddService("web-v1", "10.0.0.11", one.Port());
  k8s.AddService("web-v2", "10.0.0.12", two.Port());
  k8s.Split(100, 0);

  // The controller sees the fake API server as its pod would; the mesh proxy resolves the mesh
  // host names of the split's backends to itself, as the cluster's DNS would.
  writeFile(root_ / "account" / "token", k8s.API().Token());
  writeFile(root_ / "account" / "ca.crt", k8s.API().CAPEM());
  writeFile(root_ / "hosts", "127.0.0.1 localhost web.shop.lunet web-v1.shop.lunet web-v2.shop.lunet\n");
  procs_["c1"] = std::make_unique<OmbrixProcess>(
      std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root_ / "state").string(),
                               "--socket=" + ControlSocket().string(), "--bind=" + peer_, "--advertise=" + peer_,
                               "--jointoken.kubernetes.namespace=lunet", "--jointoken.kubernetes.prefix=ombrix",
                               "--discovery.static.peers=" + peer_,
                               "--api.socket=" + (root_ / "c1" / "omctl.sock").string(), "--log.level=debug"},
      root_ / "c1.log",
      PrivateMounts(root_ / "account", "",
                    {"KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=" + std::to_string(k8s.Port())}));
  std::string token;
  ASSERT_TRUE(waitFor([&] { return !(token = k8s.Token("ombrix-tokens", "proxy")).empty(); }, 40s)) << Logs();

  procs_["m1"] = std::make_unique<OmbrixProcess>(ProxyArgs("m1", token, "mesh"), root_ / "m1.log",
                                                 PrivateMounts("", root_ / "hosts"));
  procs_["p1"] = std::make_unique<OmbrixProcess>(ProxyArgs("p1", token, "ingress"), root_ / "p1.log");
  auto ready = [&](const std::string& host) { return NodeReady(ControlSocket(), host); };
  ASSERT_TRUE(waitFor([&] { return ready("m1") && ready("p1"); }, 40s)) << Logs();

  // The cluster's static configuration: the ingress proxy's API on a port of the test's, and a
  // mesh with one port of each kind.
  auto control = std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket().string());
  ombrix::config::StaticManager statics(
      std::make_shared<ombrix::config::ClusterRecords>(std::make_shared<ombrix::cluster::Store>(control)),
      std::make_shared<ombrix::config::ServiceScheduler>(std::make_shared<ombrix::service::Manager>(control)),
      engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr}));
  const uint16_t apiPort = freePort(SOCK_STREAM);
  ombrix::config::static_::Config cluster;
  engine::config::static_::EntryPoint ep;
  ep.SetDefaults();
  ep.Address = "127.0.0.1:" + std::to_string(apiPort);
  cluster.Configuration.EntryPoints["drovane"] = ep;
  cluster.Configuration.API = engine::config::static_::API{};
  cluster.Configuration.API->Insecure = true;
  auto& mesh = cluster.Mesh.emplace();
  mesh.SetDefaults();
  mesh.HTTPPortLimit = 1;
  mesh.TCPPortLimit = 1;
  mesh.UDPPortLimit = 1;
  ASSERT_TRUE(statics.Apply(platform::core::Context(), cluster));

  // The readiness entry point answers through the ping handler of the API entry point.
  EXPECT_TRUE(waitFor([&] { return meshRunGet("http://127.0.0.1:1081/ping") == "OK"; }, 90s)) << Logs();
  // Each service on its mesh port, by its mesh host name or its cluster address, to its pod.
  EXPECT_TRUE(
      waitFor([&] { return meshRunGet("http://127.0.0.1:5000/", "web-v2.shop.lunet") == "upstream=two;"; }, 90s))
      << Logs();
  EXPECT_EQ(meshRunGet("http://127.0.0.1:5000/", "10.0.0.11"), "upstream=one;");
  // The split's root goes to the backend that has all the weight.
  EXPECT_TRUE(waitFor([&] { return meshRunGet("http://127.0.0.1:5000/", "web.shop.lunet") == "upstream=one;"; }, 30s))
      << Logs();
  for (const char* shadow : {"lunet-web-6c756e6574-shop", "lunet-web-v1-6c756e6574-shop"}) {
    EXPECT_TRUE(k8s.API().Get(kMeshRunServices, "lunet", shadow)) << shadow;
  }

  // A change of the split is served.
  k8s.Split(0, 100);
  EXPECT_TRUE(waitFor([&] { return meshRunGet("http://127.0.0.1:5000/", "web.shop.lunet") == "upstream=two;"; }, 60s))
      << Logs();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(meshRunGet("http://127.0.0.1:5000/", "web.shop.lunet"), "upstream=two;");

  // The ingress proxy's cluster API shows the topology the controller propagated.
  const std::string base = "http://127.0.0.1:" + std::to_string(apiPort);
  EXPECT_TRUE(waitFor(
      [&] {
        const auto services = meshRunGet(base + "/api/mesh/services");
        return services.find(R"("web-v1")") != std::string::npos && services.find(R"("web-v2")") != std::string::npos;
      },
      30s))
      << meshRunGet(base + "/api/mesh/services") << Logs();
  EXPECT_NE(meshRunGet(base + "/api/mesh/services/web@shop").find("web-split"), std::string::npos)
      << meshRunGet(base + "/api/mesh/services/web@shop");
}

}  // namespace
}  // namespace integration

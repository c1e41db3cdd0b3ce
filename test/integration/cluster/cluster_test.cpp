// Real ombrix processes on loopback: three controllers with one static peer list form a cluster,
// a proxy joins it, the cluster outlives its leader, a controller restarts from its saved
// state and stops in order on SIGTERM, a proxy refuses a node directory that is not its own,
// configurations stored on a controller are served by an ingress proxy, and so are the routes of
// the controller's file provider, those put to the proxy's REST route and the certificates
// added to the cluster, and routers get their certificates from an ACME CA (pebble) through the
// controller's resolvers and the proxy's challenge answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "../harness_testing.h"
#include "pkg/acme/manager.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/store.h"
#include "pkg/config/manager.h"
#include "pkg/service/manager.h"
#include "pkg/tls/manager.h"
#include "platform/acmeclient/pebble_testing.h"
#include "platform/http/certs_testing.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/support_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;

// The advertised address of the leader, as `socket`'s controller sees it; empty when none.
std::string Leader(const fs::path& socket) {
  for (const auto& n : Nodes(socket)) {
    if (n.has_manager_status() && n.manager_status().leader()) return n.manager_status().addr();
  }
  return "";
}

int Managers(const fs::path& socket) {
  int n = 0;
  for (const auto& node : Nodes(socket)) n += node.has_manager_status();
  return n;
}

class ClusterOfProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("ombrix-it-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (int i = 0; i < 3; ++i) ports_.push_back(freePort(SOCK_STREAM));
    for (int i = 0; i < 3; ++i) {
      if (!peers_.empty()) peers_ += ",";
      peers_ += Peer(i);
    }
  }
  void TearDown() override {
    for (auto& p : procs_) p.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  std::string Peer(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
  std::string Name(int i) const { return "c" + std::to_string(i + 1); }
  fs::path ControlSocket(int i) const { return root_ / Name(i) / "cluster.sock"; }

  std::vector<std::string> ControllerArgs(int i) const {
    return {"controller",
            "--name=" + Name(i),
            "--statedir=" + (root_ / "state").string(),
            "--socket=" + ControlSocket(i).string(),
            "--bind=" + Peer(i),
            "--advertise=" + Peer(i),
            "--jointoken.file.path=" + (root_ / "tokens").string(),
            "--discovery.static.peers=" + peers_,
            "--api.socket=" + (root_ / Name(i) / "omctl.sock").string(),
            "--log.level=debug"};
  }
  OmbrixProcess& StartController(int i) {
    fs::create_directories(root_ / Name(i));
    procs_[i] = std::make_unique<OmbrixProcess>(ControllerArgs(i), root_ / (Name(i) + ".log"));
    return *procs_[i];
  }
  std::vector<std::string> ProxyArgs(const std::string& name, const fs::path& stateDir, uint16_t distributed) const {
    return {"proxy",
            "--name=" + name,
            "--statedir=" + stateDir.string(),
            "--jointoken.file.path=" + (root_ / "tokens").string(),
            "--discovery.static.peers=" + peers_,
            "--distributed.listen=127.0.0.1:" + std::to_string(distributed),
            "--log.level=debug"};
  }
  // One controller, and the ingress proxy "p1" started with the proxy token it published.
  void StartControllerAndProxy() {
    peers_ = Peer(0);
    StartController(0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(root_ / "tokens" / "proxy"); }, 30s)) << Logs();
    procs_[3] =
        std::make_unique<OmbrixProcess>(ProxyArgs("p1", root_ / "proxystate", freePort(SOCK_STREAM)), root_ / "p1.log");
  }
  std::string Tokens(int i) const {
    return run(std::string(OMBRIX_BINARY) + " tokens --socket=" + ControlSocket(i).string() + " 2>/dev/null");
  }
  std::string Logs() const {
    std::string out;
    for (size_t i = 0; i < procs_.size(); ++i)
      if (procs_[i]) out += "---- " + std::to_string(i) + "\n" + procs_[i]->Log().substr(0, 20000);
    return out;
  }

  fs::path root_;
  std::vector<uint16_t> ports_;
  std::string peers_;
  std::vector<std::unique_ptr<OmbrixProcess>> procs_ = std::vector<std::unique_ptr<OmbrixProcess>>(5);
};

TEST_F(ClusterOfProcesses, FormsOneClusterSurvivesItsLeaderAndRestartsFromSavedState) {
  for (int i = 0; i < 3; ++i) StartController(i);

  // One bootstraps and publishes the tokens, owner-only; the two others join with them.
  const fs::path tokens = root_ / "tokens";
  ASSERT_TRUE(waitFor([&] { return fs::exists(tokens / "controller") && fs::exists(tokens / "proxy"); }, 30s))
      << Logs();
  for (const char* name : {"controller", "proxy"}) {
    struct stat info {};
    ASSERT_EQ(::stat((tokens / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitFor([&] { return Managers(ControlSocket(i)) == 3 && !Leader(ControlSocket(i)).empty(); }, 40s))
        << Name(i) << "\n"
        << Logs();
  }
  int bootstrapped = 0;
  for (int i = 0; i < 3; ++i)
    bootstrapped += procs_[i]->Log().find("Initializing a new Ombrix cluster") != std::string::npos;
  EXPECT_EQ(bootstrapped, 1);

  // `ombrix tokens` prints both, the same on every controller, and they are the published ones.
  const std::string printed = Tokens(0);
  EXPECT_NE(printed.find("export OMBRIX_CONTROLLER_TOKEN=" + readFile(tokens / "controller") + "\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("export OMBRIX_PROXY_TOKEN=" + readFile(tokens / "proxy") + "\n"), std::string::npos)
      << printed;
  EXPECT_EQ(Tokens(1), printed);
  EXPECT_EQ(Tokens(2), printed);

  // A proxy joins with the proxy token and listens on its distributed-features address.
  const uint16_t distributed = freePort(SOCK_STREAM);
  procs_[3] = std::make_unique<OmbrixProcess>(ProxyArgs("p1", root_ / "proxystate", distributed), root_ / "p1.log");
  // A mesh proxy beside it: the same join, its own role, no distributed port.
  auto meshArgs = ProxyArgs("m1", root_ / "proxystate", freePort(SOCK_STREAM));
  meshArgs.push_back("--role=mesh");
  procs_[4] = std::make_unique<OmbrixProcess>(meshArgs, root_ / "m1.log");
  ASSERT_TRUE(waitFor([&] { return LoopbackAccepts(distributed); }, 30s)) << procs_[3]->Log();
  auto labelsOf = [&](const std::string& host) -> std::map<std::string, std::string> {
    for (const auto& n : Nodes(ControlSocket(0))) {
      if (n.description().hostname() != host) continue;
      const auto& labels = n.description().engine().labels();
      return {labels.begin(), labels.end()};
    }
    return {};
  };
  const std::map<std::string, std::string> ingressLabels{{"role", "ingress"},
                                                         {"distributed-port", std::to_string(distributed)}};
  const std::map<std::string, std::string> meshLabels{{"role", "mesh"}};
  ASSERT_TRUE(waitFor([&] { return labelsOf("p1") == ingressLabels; }, 20s)) << procs_[3]->Log();
  ASSERT_TRUE(waitFor([&] { return labelsOf("m1") == meshLabels; }, 20s)) << procs_[4]->Log();

  // A proxy whose distributed address is taken joins, then fails and leaves its node stopped.
  {
    OmbrixProcess taken(ProxyArgs("p2", root_ / "proxystate", distributed), root_ / "p2.log");
    auto status = taken.Reap(30s);
    ASSERT_TRUE(status) << taken.Log();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(taken.Log().find("unable to start distributed features server: listen tcp "), std::string::npos)
        << taken.Log();
    EXPECT_NE(taken.Log().find("Node stopped"), std::string::npos) << taken.Log();
  }

  // SIGKILL of the leader: the two others elect a new one within seconds and keep answering.
  const std::string leader = Leader(ControlSocket(0));
  int killed = -1;
  for (int i = 0; i < 3; ++i)
    if (Peer(i) == leader) killed = i;
  ASSERT_GE(killed, 0) << leader;
  procs_[killed]->Kill(SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    if (i == killed) continue;
    ASSERT_TRUE(waitFor(
        [&] {
          std::string now = Leader(ControlSocket(i));
          return !now.empty() && now != leader;
        },
        20s))
        << Name(i) << "\n"
        << Logs();
    EXPECT_EQ(Tokens(i), printed) << Name(i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 20s);

  // The killed controller comes back from its saved state.
  StartController(killed);
  ASSERT_TRUE(
      waitFor([&] { return !Leader(ControlSocket(killed)).empty() && Managers(ControlSocket(killed)) == 3; }, 30s))
      << Logs();
  EXPECT_NE(procs_[killed]->Log().find("Starting from existing state"), std::string::npos);

  // SIGTERM stops a controller in order, with status 0.
  const int stopped = (killed + 1) % 3;
  procs_[stopped]->Kill(SIGTERM);
  auto status = procs_[stopped]->Reap(20s);
  ASSERT_TRUE(status) << procs_[stopped]->Log();
  EXPECT_EQ(*status, 0) << procs_[stopped]->Log();
  const std::string log = procs_[stopped]->Log();
  EXPECT_NE(log.find("API stopped"), std::string::npos);
  EXPECT_EQ(log.find("Unexpected error while running the controller"), std::string::npos);

  // A second controller on a live node's control socket refuses to start and takes nothing.
  const int live = (killed + 2) % 3;
  OmbrixProcess thief(ControllerArgs(live), root_ / "thief.log");
  auto thiefStatus = thief.Reap(20s);
  ASSERT_TRUE(thiefStatus);
  EXPECT_EQ(*thiefStatus, 1);
  EXPECT_NE(thief.Log().find("another node is using socket " + ControlSocket(live).string()), std::string::npos)
      << thief.Log();
  EXPECT_EQ(Managers(ControlSocket(live)), 3);

  // The proxy stops on SIGTERM without error.
  procs_[3]->Kill(SIGTERM);
  auto proxyStatus = procs_[3]->Reap(20s);
  ASSERT_TRUE(proxyStatus) << procs_[3]->Log();
  EXPECT_EQ(*proxyStatus, 0) << procs_[3]->Log();
  EXPECT_NE(procs_[3]->Log().find("Node exited"), std::string::npos);
}

TEST_F(ClusterOfProcesses, AControllerStoppedByAFailureStopsInOrderWithAFailureStatus) {
  // The proxy token cannot be written, so the new cluster's ready hook fails after the
  // controller token is stored, and the node stops.
  fs::create_directories(root_ / "tokens" / "proxy");
  peers_ = Peer(0);
  OmbrixProcess& c = StartController(0);
  auto status = c.Reap(30s);
  ASSERT_TRUE(status) << c.Log();
  EXPECT_EQ(*status, 1) << c.Log();
  const std::string log = c.Log();
  for (const char* line : {"Failed to run ready hook, stopping the node now", "unable to set the proxy token",
                           "Unexpected error while running the controller", "API stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(fs::exists(root_ / "tokens" / "controller")) << "what was written before the failure stays";
}

TEST_F(ClusterOfProcesses, TheAPIProxyForwardsToTheFirstAnsweringServiceAndStopsOnSIGTERM) {
  // A service that greets every connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread greeter([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      (void)::send(c, "hi", 2, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  const std::string up = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string down = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
  const uint16_t bind = freePort(SOCK_STREAM);
  OmbrixProcess p({"api-proxy", "--bind=127.0.0.1:" + std::to_string(bind), "--services=" + down + "," + up},
                  root_ / "api-proxy.log");
  ASSERT_TRUE(waitFor([&] { return LoopbackAccepts(bind); }, 10s)) << p.Log();
  std::string got;
  ASSERT_TRUE(waitFor(
      [&] {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(bind);
        if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          char buf[8];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        }
        ::close(c);
        return got == "hi";
      },
      10s))
      << p.Log();
  p.Kill(SIGTERM);
  auto status = p.Reap(15s);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  greeter.join();
  ASSERT_TRUE(status) << p.Log();
  EXPECT_EQ(*status, 0) << p.Log();
  EXPECT_NE(p.Log().find("Shutting down the API proxy"), std::string::npos) << p.Log();
}

TEST_F(ClusterOfProcesses, AProxyRefusesANodeDirectoryThatIsNotItsOwn) {
  // A controller's saved state where the proxy's node directory would be.
  const fs::path stateDir = root_ / "state";
  fs::create_directories(stateDir / "c1");
  writeFile(stateDir / "c1" / "state.json", R"({"node_id":"n1","cluster_id":"x","role":"manager"})");
  writeFile(stateDir / "c1" / "raft.db", "entries");
  writeFile(stateDir / "keep", "x");
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"..", "invalid node name"},
      {".", "invalid node name"},
      {"c1/..", "invalid node name"},
      {"c1", "refusing to remove " + (stateDir / "c1").string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OmbrixProcess p(ProxyArgs(c.name, stateDir, freePort(SOCK_STREAM)),
                    root_ / ("refused-" + std::to_string(++n) + ".log"));
    auto status = p.Reap(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.Log().find(c.error), std::string::npos) << p.Log();
    EXPECT_TRUE(fs::exists(stateDir / "c1" / "state.json"));
    EXPECT_TRUE(fs::exists(stateDir / "c1" / "raft.db"));
    EXPECT_TRUE(fs::exists(stateDir / "keep"));
  }
}

// Every request of the entry point "web" goes to `upstream`.
::engine::config::dynamic::Configuration clusterRouteAll(const std::string& upstream) {
  namespace dyn = ::engine::config::dynamic;
  dyn::Configuration c;
  auto& http = c.HTTP.emplace();
  dyn::Router r;
  r.EntryPoints = {"web"};
  r.Rule = "PathPrefix(`/`)";
  r.Service = "upstream";
  http.Routers["all"] = r;
  dyn::Service s;
  auto& lb = s.LoadBalancer.emplace();
  lb.SetDefaults();
  dyn::Server server;
  server.URL = upstream;
  lb.Servers.push_back(server);
  http.Services["upstream"] = s;
  return c;
}

// One request on the kept-alive connection; the body up to its closing ";".
std::string clusterGet(platform::http::testing::RawClient& client) {
  if (!client.Send("GET / HTTP/1.1\r\nHost: proxy.test\r\n\r\n")) return "";
  return client.ReadUntil(";");
}

TEST_F(ClusterOfProcesses, ConfigurationsStoredOnTheControllerAreServedByTheIngressProxy) {
  platform::http::testing::Nginx one(R"(location / { return 200 "upstream=one;"; })");
  platform::http::testing::Nginx two(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog();

  ASSERT_NO_FATAL_FAILURE(StartControllerAndProxy());
  auto proxyReady = [&] { return NodeReady(ControlSocket(0), "p1"); };
  ASSERT_TRUE(waitFor(proxyReady, 30s)) << Logs();

  // The test stores both configurations as an operator's client would: through the managers,
  // over the controller's control socket.
  auto control = std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket(0).string());
  auto records = std::make_shared<ombrix::config::ClusterRecords>(std::make_shared<ombrix::cluster::Store>(control));
  ombrix::config::StaticManager statics(
      records, std::make_shared<ombrix::config::ServiceScheduler>(std::make_shared<ombrix::service::Manager>(control)),
      engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr}));
  ombrix::config::DynamicManager dynamics(records);
  const platform::core::Context ctx;

  const uint16_t web = freePort(SOCK_STREAM);
  ombrix::config::static_::Config staticConfig;
  engine::config::static_::EntryPoint ep;
  ep.SetDefaults();
  ep.Address = "127.0.0.1:" + std::to_string(web);
  staticConfig.Configuration.EntryPoints["web"] = ep;
  ASSERT_TRUE(statics.Apply(ctx, staticConfig));
  ASSERT_TRUE(dynamics.Apply(ctx, clusterRouteAll(one.URL())));

  std::unique_ptr<platform::http::testing::RawClient> client;
  ASSERT_TRUE(waitFor(
      [&] {
        client = std::make_unique<platform::http::testing::RawClient>(web);
        return clusterGet(*client).find("upstream=one;") != std::string::npos;
      },
      60s))
      << Logs();

  // A second configuration replaces the first; the kept-alive connection goes on working.
  ASSERT_TRUE(dynamics.Apply(ctx, clusterRouteAll(two.URL())));
  ASSERT_TRUE(waitFor([&] { return clusterGet(*client).find("upstream=two;") != std::string::npos; }, 60s)) << Logs();
  auto stored = dynamics.Get(ctx);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, clusterRouteAll(two.URL())) << "the newest configuration is the stored one";
  auto recs = ombrix::cluster::Store(control).GetConfigs(ctx, {.Prefixes = {"dynamic-config"}});
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), 1u) << "the replaced record is removed";

  // A proxy started later receives the configuration in force.
  client.reset();
  procs_[3]->Kill(SIGTERM);
  auto status = procs_[3]->Reap(30s);
  ASSERT_TRUE(status) << procs_[3]->Log();
  EXPECT_EQ(*status, 0) << procs_[3]->Log();
  EXPECT_FALSE(LoopbackAccepts(web)) << "the stopped proxy's entry point is closed";
  procs_[3] = std::make_unique<OmbrixProcess>(ProxyArgs("p1", root_ / "proxystate", freePort(SOCK_STREAM)),
                                              root_ / "p1-again.log");
  EXPECT_TRUE(waitFor(
      [&] {
        platform::http::testing::RawClient late(web);
        return clusterGet(late).find("upstream=two;") != std::string::npos;
      },
      60s))
      << Logs();
}

// What the proxy serves on `port` for `name`, as openssl s_client sees it: issuer, serial and
// names.
std::string clusterServedCertificate(uint16_t port, const std::string& name, const std::string& alpn = "") {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name;
  if (!alpn.empty()) cmd += " -alpn " + alpn;
  cmd += " </dev/null 2>/dev/null | openssl x509 -noout -issuer -serial -ext subjectAltName 2>/dev/null";
  return run(cmd);
}

// The hexadecimal serial of `served` ("serial=..." line); empty when none.
std::string clusterServedSerial(const std::string& served) {
  auto at = served.find("serial=");
  if (at == std::string::npos) return "";
  auto end = served.find('\n', at);
  return served.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

engine::config::static_::CertificateResolver clusterResolver(const std::string& caServer, bool http) {
  engine::config::static_::CertificateResolver r;
  auto& acme = r.ACME.emplace();
  acme.SetDefaults();
  acme.Email = "admin@acme.test";
  acme.CAServer = caServer;
  // Revocation signs with the certificate's own key, which must be RSA; the other resolver's keys
  // are EC.
  acme.KeyType = http ? "RSA2048" : "EC256";
  if (http) {
    acme.HTTPChallenge = engine::config::static_::ACMEHTTPChallenge{.EntryPoint = "web"};
  } else {
    acme.TLSChallenge = engine::config::static_::ACMETLSChallenge{};
  }
  return r;
}

// Router `name` for the host `host` on "websecure", its certificate from `resolver`.
void clusterACMERouter(::engine::config::dynamic::Configuration& c, const std::string& name, const std::string& host,
                       const std::string& resolver) {
  ::engine::config::dynamic::Router r;
  r.EntryPoints = {"websecure"};
  r.Rule = "Host(`" + host + "`)";
  r.Service = "upstream";
  r.TLS = ::engine::config::dynamic::RouterTLSConfig{};
  r.TLS->CertResolver = resolver;
  c.HTTP->Routers[name] = r;
}

TEST_F(ClusterOfProcesses, RoutersGetACMECertificatesThroughTheControllerAndTheIngressProxy) {
  const uint16_t web = freePort(SOCK_STREAM), websecure = freePort(SOCK_STREAM);
  // Certificates valid for 20 days are inside the 30-day renewal window from the start, so the
  // next run of the resolvers renews them.
  platform::acmeclient::testing::PebbleServer pebble(
      {.http_port = web, .tls_port = websecure, .validity_seconds = 20L * 24 * 3600});
  ASSERT_TRUE(pebble.Start()) << pebble.Log();
  platform::http::testing::Nginx site(R"(location / { return 200 "site;"; })");
  ASSERT_TRUE(site.Running()) << site.ErrorLog();
  writeFile(root_ / "pebble-roots.pem", pebble.RootPEM());
  ::setenv("OMBRIX_ACME_CA_CERTIFICATES", (root_ / "pebble-roots.pem").c_str(), 1);

  ASSERT_NO_FATAL_FAILURE(StartControllerAndProxy());
  ASSERT_TRUE(waitFor([&] { return NodeReady(ControlSocket(0), "p1"); }, 30s)) << Logs();

  auto control = std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket(0).string());
  auto records = std::make_shared<ombrix::config::ClusterRecords>(std::make_shared<ombrix::cluster::Store>(control));
  auto services = std::make_shared<ombrix::service::Manager>(control);
  const auto quiet = engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr});
  // A new cluster starts with the ingress challenge service, holding nothing.
  auto bootstrapped = services->GetService(platform::core::Context(), "acmechallenges-ingress");
  ASSERT_TRUE(bootstrapped && bootstrapped->has_value()) << Logs();
  EXPECT_EQ((*bootstrapped)->spec().task().generic().payload().value(), R"({"HTTPChallenges":{},"TLSChallenges":{}})");
  ombrix::config::StaticManager statics(records, std::make_shared<ombrix::config::ServiceScheduler>(services), quiet);
  ombrix::config::DynamicManager dynamics(records);
  platform::http::ClientOptions pebbleClient;
  pebbleClient.tls.root_cas.AppendPEM(pebble.RootPEM());
  ombrix::acme::Manager acmeStore(quiet, std::make_shared<ombrix::acme::ClusterStore>(ombrix::cluster::Store(control)),
                                  ombrix::acme::newACMECertificateRevoker(pebbleClient));
  const platform::core::Context ctx;

  ombrix::config::static_::Config staticConfig;
  for (auto [name, port] : {std::pair{"web", web}, std::pair{"websecure", websecure}}) {
    engine::config::static_::EntryPoint ep;
    ep.SetDefaults();
    ep.Address = "127.0.0.1:" + std::to_string(port);
    staticConfig.Configuration.EntryPoints[name] = ep;
  }
  staticConfig.Configuration.CertificatesResolvers["byhttp"] = clusterResolver(pebble.DirectoryURL(), true);
  staticConfig.Configuration.CertificatesResolvers["byalpn"] = clusterResolver(pebble.DirectoryURL(), false);
  ASSERT_TRUE(statics.Apply(ctx, staticConfig));
  auto dynamic = clusterRouteAll(site.URL());
  dynamic.HTTP->Routers.erase("all");
  clusterACMERouter(dynamic, "h", "h.acme.test", "byhttp");
  clusterACMERouter(dynamic, "a", "a.acme.test", "byalpn");
  ASSERT_TRUE(dynamics.Apply(ctx, dynamic));

  // Each router's certificate is obtained on the controller, its challenge answered by the proxy,
  // and the proxy serves it.
  std::map<std::string, std::string> serials;
  for (const std::string name : {"h.acme.test", "a.acme.test"}) {
    SCOPED_TRACE(name);
    std::string served;
    ASSERT_TRUE(waitFor(
        [&] {
          served = clusterServedCertificate(websecure, name);
          return served.find("Pebble") != std::string::npos;
        },
        90s))
        << served << "\n"
        << Logs() << pebble.Log();
    EXPECT_NE(served.find("DNS:" + name), std::string::npos) << served;
    serials[name] = clusterServedSerial(served);
    const std::string body = run("curl -sk --resolve " + name + ":" + std::to_string(websecure) +
                                 ":127.0.0.1 https://" + name + ":" + std::to_string(websecure) + "/");
    EXPECT_EQ(body, "site;");
  }
  // No challenge is pending any more: a client that offers "acme-tls/1" gets the usual certificate.
  EXPECT_NE(clusterServedCertificate(websecure, "a.acme.test", "acme-tls/1").find("Pebble"), std::string::npos);
  const std::string controllerLog = procs_[0]->Log();
  for (const char* published : {"byhttp.acme", "byalpn.acme"}) {
    EXPECT_NE(controllerLog.find(std::string("Configuration received from provider ") + published), std::string::npos)
        << published;
  }
  // The log line quotes the message, so the domain's quotes are escaped.
  for (const char* line : {R"(Deploying ACME HTTP challenge for the domain \"h.acme.test\")",
                           R"(Deploying ACME TLS challenge for the domain \"a.acme.test\")"}) {
    EXPECT_NE(controllerLog.find(line), std::string::npos) << line;
  }
  // The challenge service carries what is pending: nothing, once both orders are done.
  auto challengeService = services->GetService(ctx, "acmechallenges-ingress");
  ASSERT_TRUE(challengeService && challengeService->has_value());
  EXPECT_EQ((*challengeService)->spec().task().generic().payload().value(),
            R"({"HTTPChallenges":{},"TLSChallenges":{}})");

  // The certificates are cluster records of their resolvers, stamped with the CA server.
  std::map<std::string, ombrix::acme::Certificate> stored;
  for (const char* resolver : {"byhttp", "byalpn"}) {
    auto certs = acmeStore.GetCertificates(ctx, {.ResolverName = resolver});
    ASSERT_TRUE(certs) << certs.error().What();
    ASSERT_EQ(certs->size(), 1u) << resolver;
    EXPECT_EQ(certs->front().CAServer, pebble.DirectoryURL());
    stored[resolver] = certs->front();
  }
  EXPECT_EQ(stored["byhttp"].Domain.Main, "h.acme.test");
  EXPECT_EQ(stored["byalpn"].Domain.Main, "a.acme.test");

  // A new static configuration starts a new run of the resolvers, which finds both certificates
  // inside the renewal window, renews them, stores them in place of the old ones and serves them.
  staticConfig.Configuration.Providers = engine::config::static_::Providers{};
  staticConfig.Configuration.Providers->ProvidersThrottleDuration = std::chrono::seconds(1);
  ASSERT_TRUE(statics.Apply(ctx, staticConfig));
  for (const std::string name : {"h.acme.test", "a.acme.test"}) {
    SCOPED_TRACE(name);
    std::string served;
    ASSERT_TRUE(waitFor(
        [&] {
          served = clusterServedCertificate(websecure, name);
          const std::string serial = clusterServedSerial(served);
          return served.find("Pebble") != std::string::npos && !serial.empty() && serial != serials[name];
        },
        90s))
        << served << "\n"
        << Logs() << pebble.Log();
  }
  EXPECT_NE(procs_[0]->Log().find("Renewing certificate from LE"), std::string::npos);
  std::optional<ombrix::acme::Certificate> renewed;
  ASSERT_TRUE(waitFor(
      [&] {
        auto certs = acmeStore.GetCertificates(ctx, {.ResolverName = "byhttp"});
        if (!certs || certs->size() != 1) return false;
        renewed = certs->front();
        return renewed->ConfigID != stored["byhttp"].ConfigID;
      },
      30s));
  EXPECT_FALSE(renewed->Equals(stored["byhttp"]));

  // Revocation through the ACME store: revoked at the CA the certificate came from, then removed.
  writeFile(root_ / "renewed.pem", renewed->Content);
  std::string serial = clusterServedSerial(run("openssl x509 -noout -serial -in " + (root_ / "renewed.pem").string()));
  // Pebble names certificates by their serial in lower-case hexadecimal without leading zeros.
  std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::tolower(c); });
  serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size()));
  ASSERT_FALSE(serial.empty());
  ASSERT_TRUE(acmeStore.RemoveCertificate(ctx, renewed->ConfigID, false, ""));
  auto left = acmeStore.GetCertificates(ctx, {.ResolverName = "byhttp"});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  const std::string status = run("curl -sk " + pebble.ManagementURL() + "/cert-status-by-serial/" + serial);
  EXPECT_NE(status.find("Revoked"), std::string::npos) << status;
}

// The file provider's routes: "/" on web and, for secure.test, on websecure with TLS.
std::string clusterFileRoutes(const std::string& upstream) {
  return "http:\n"
         "  routers:\n"
         "    all:\n"
         "      entryPoints: [web]\n"
         "      rule: \"PathPrefix(`/`)\"\n"
         "      service: upstream\n"
         "    secure:\n"
         "      entryPoints: [websecure]\n"
         "      rule: \"Host(`secure.test`)\"\n"
         "      service: upstream\n"
         "      tls: {}\n"
         "  services:\n"
         "    upstream:\n"
         "      loadBalancer:\n"
         "        servers:\n"
         "          - url: \"" +
         upstream + "\"\n";
}

TEST_F(ClusterOfProcesses, FileAndRESTRoutesAndClusterCertificatesReachTheIngressProxy) {
  platform::http::testing::Nginx one(R"(location / { return 200 "upstream=one;"; })");
  platform::http::testing::Nginx two(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog();

  ASSERT_NO_FATAL_FAILURE(StartControllerAndProxy());

  auto control = std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket(0).string());
  auto store = std::make_shared<ombrix::cluster::Store>(control);
  ombrix::config::StaticManager statics(
      std::make_shared<ombrix::config::ClusterRecords>(store),
      std::make_shared<ombrix::config::ServiceScheduler>(std::make_shared<ombrix::service::Manager>(control)),
      engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr}));
  ombrix::tls::CertificateManager certificates(std::make_shared<ombrix::tls::ClusterStore>(store));
  const platform::core::Context ctx;

  // The bootstrap scheduled the collector and the cleanup services.
  ombrix::service::Manager services(control);
  for (const char* name : {"collector", "cleanup"}) {
    ASSERT_TRUE(waitFor(
        [&] {
          auto found = services.GetService(ctx, name);
          return found && found->has_value();
        },
        30s))
        << name << "\n"
        << Logs();
  }

  const fs::path routes = root_ / "routes.yml";
  writeFile(routes, clusterFileRoutes(one.URL()));
  const uint16_t web = freePort(SOCK_STREAM);
  const uint16_t websecure = freePort(SOCK_STREAM);
  const uint16_t internal = freePort(SOCK_STREAM);
  ombrix::config::static_::Config staticConfig;
  for (const auto& [name, port] :
       {std::pair{"web", web}, std::pair{"websecure", websecure}, std::pair{"drovane", internal}}) {
    engine::config::static_::EntryPoint ep;
    ep.SetDefaults();
    ep.Address = "127.0.0.1:" + std::to_string(port);
    staticConfig.Configuration.EntryPoints[name] = ep;
  }
  engine::config::static_::FileProvider file;
  file.SetDefaults();
  file.Filename = routes.string();
  staticConfig.Configuration.Providers.emplace().File = file;
  // The REST provider's route on the proxy's "drovane" entry point.
  staticConfig.Configuration.Providers->Rest = engine::config::static_::RestProvider{.Insecure = true};
  ASSERT_TRUE(statics.Apply(ctx, staticConfig));

  ASSERT_TRUE(waitFor(
      [&] {
        platform::http::testing::RawClient client(web);
        return clusterGet(client).find("upstream=one;") != std::string::npos;
      },
      60s))
      << Logs();

  // An edit of the file changes the route within seconds.
  writeFile(routes, clusterFileRoutes(two.URL()));
  EXPECT_TRUE(waitFor(
      [&] {
        platform::http::testing::RawClient client(web);
        return clusterGet(client).find("upstream=two;") != std::string::npos;
      },
      30s))
      << Logs();

  // A PUT to the proxy's REST route reaches the controller's REST provider, and its router is
  // served beside the file's. Until the controller has its stream to the proxy, the PUT is
  // answered 503.
  const std::string restRoutes =
      R"json({"http":{"routers":{"viarest":{"entryPoints":["web"],"priority":100,"rule":"Host(`rest.test`)",)json"
      R"json("service":"s"}},"services":{"s":{"loadBalancer":{"servers":[{"url":")json" +
      one.URL() + R"json("}]}}}}})json";
  auto put = [&](const std::string& provider, const std::string& body) {
    platform::http::testing::RawClient client(internal);
    client.Send("PUT /api/providers/" + provider +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.ReadAll();
  };
  std::string putAnswer;
  EXPECT_TRUE(waitFor(
      [&] {
        putAnswer = put("rest", restRoutes);
        return putAnswer.starts_with("HTTP/1.1 200 ");
      },
      60s))
      << putAnswer << "\n"
      << Logs();
  EXPECT_TRUE(waitFor(
      [&] {
        platform::http::testing::RawClient client(web);
        if (!client.Send("GET / HTTP/1.1\r\nHost: rest.test\r\n\r\n")) return false;
        return client.ReadUntil(";").find("upstream=one;") != std::string::npos;
      },
      30s))
      << Logs();
  // Another provider's name is refused by the proxy itself.
  const std::string refused = put("file", "{}");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_NE(refused.find("Only 'rest' provider can be updated through the REST API"), std::string::npos) << refused;

  // A certificate added to the cluster is served for its name; until then the proxy has only
  // its generated default certificate.
  auto served = [&] {
    return run("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(websecure) +
               " -servername secure.test 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
  };
  EXPECT_EQ(served().find("secure.test"), std::string::npos) << served();
  const auto pem = platform::http::testing::MakeCert("secure.test", {"DNS:secure.test"});
  ASSERT_TRUE(certificates.Add(ctx, {.Cert = pem.cert, .Key = pem.key, .Store = "default", .IsDefault = true}));
  EXPECT_TRUE(waitFor([&] { return served().find("CN = secure.test") != std::string::npos; }, 60s)) << served() << "\n"
                                                                                                    << Logs();
}

}  // namespace
}  // namespace integration

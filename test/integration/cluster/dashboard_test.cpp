// The dashboard of a running ingress proxy in headless Chromium: a controller, an ingress proxy
// and a second proxy that is killed (so the cluster has a node that is down), a fixture
// configuration applied with omctl, then every page checked by browser_check.py (no console
// error, the fixture's routers, services, nodes and errors shown, lists read 10 rows a page,
// no mesh pages without a mesh). Screenshots land in dashboard-screenshots/proxy/ of the build
// directory.
#include <gtest/gtest.h>

#include <map>

#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;

// The fixture's configurations: 12 "appNN" routers, "whoami" behind a basic-auth middleware and
// "broken" naming a missing service (an error), one TCP and one UDP route; the API and the
// dashboard on the internal entry point.
struct dashboardFixture {
  uint16_t web = freePort(SOCK_STREAM);
  uint16_t db = freePort(SOCK_STREAM);
  uint16_t dns = freePort(SOCK_DGRAM);
  uint16_t internal = freePort(SOCK_STREAM);

  std::string staticYAML() const {
    return "entryPoints:\n  web:\n    address: \"127.0.0.1:" + std::to_string(web) + "\"\n" +
           "  db:\n    address: \"127.0.0.1:" + std::to_string(db) + "\"\n" +
           "  dns:\n    address: \"127.0.0.1:" + std::to_string(dns) + "/udp\"\n" +
           "  drovane:\n    address: \"127.0.0.1:" + std::to_string(internal) + "\"\n" +
           "api:\n  insecure: true\n  dashboard: true\n";
  }
  static std::string dynamicYAML() {
    std::string y = "http:\n  routers:\n";
    for (int i = 0; i < 12; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      y += "    app" + n + ":\n      entryPoints: [web]\n      rule: \"Host(`app" + n +
           ".test`)\"\n      service: app\n";
    }
    y += "    whoami:\n      entryPoints: [web]\n      rule: \"Host(`whoami.test`)\"\n      service: app\n"
         "      middlewares: [auth]\n"
         "    broken:\n      entryPoints: [web]\n      rule: \"Path(`/broken`)\"\n      service: nowhere\n"
         "  middlewares:\n    auth:\n      basicAuth:\n        users: [\"bob:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/\"]\n"
         "  services:\n    app:\n      loadBalancer:\n        servers:\n          - url: \"http://127.0.0.1:9\"\n"
         "tcp:\n  routers:\n    db:\n      entryPoints: [db]\n      rule: \"HostSNI(`*`)\"\n      service: db\n"
         "  services:\n    db:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:9\"\n"
         "udp:\n  routers:\n    dns:\n      entryPoints: [dns]\n      service: dns\n"
         "  services:\n    dns:\n      loadBalancer:\n        servers:\n          - address: \"127.0.0.1:9\"\n";
    return y;
  }
  // What the pages show of it (the keys of browser_check.py's expectations). 16 routers: the
  // fixture's 14 and the internal "api" and "dashboard" ones.
  static std::string expectJSON() {
    return R"json({"dashboard": ["Cluster", "Ingress", "Errors", "broken@ombrix",
                             "the service \"nowhere@ombrix\" does not exist", "node status: DOWN"],
 "cluster": ["Controllers", "Proxies / Ingresses", "c1", "p1", "p2", "DOWN", "Leader"],
 "ingress": ["HTTP", "TCP", "UDP", "web", "db", "dns", "drovane"],
 "httpRouters": ["app00@ombrix", "Host(`app00.test`)"],
 "httpRouterCount": 16, "search": "whoami", "searchRows": 1,
 "lists": [["/ingress/http/services", "app@ombrix"], ["/ingress/http/middlewares", "auth@ombrix"],
           ["/ingress/tcp/routers", "db@ombrix"], ["/ingress/tcp/services", "db@ombrix"],
           ["/ingress/udp/routers", "dns@ombrix"], ["/ingress/udp/services", "dns@ombrix"]],
 "routerItem": ["whoami@ombrix", ["whoami@ombrix", "Host(`whoami.test`)", "auth@ombrix"]],
 "middlewareItem": ["auth@ombrix", ["bob:XXXXX"]]})json";
  }
};

class DashboardCluster {
 public:
  explicit DashboardCluster(fs::path root)
      : root_(std::move(root)), peer_("127.0.0.1:" + std::to_string(freePort(SOCK_STREAM))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "c1");
  }
  ~DashboardCluster() {
    proxies_.clear();
    controller_.reset();
    if (!::testing::Test::HasFailure()) fs::remove_all(root_);
  }

  bool StartController() {
    controller_ = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root_ / "state").string(),
                                 "--socket=" + controlSocket().string(), "--bind=" + peer_, "--advertise=" + peer_,
                                 "--jointoken.file.path=" + (root_ / "tokens").string(),
                                 "--discovery.static.peers=" + peer_, "--api.socket=" + apiSocket().string()},
        root_ / "c1.log");
    return waitFor([&] { return fs::exists(root_ / "tokens" / "proxy") && !Nodes(controlSocket()).empty(); }, 40s);
  }
  // Starts the ingress proxy `name`; true once the controller lists it in `state`.
  bool StartProxy(const std::string& name) {
    proxies_[name] = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{"proxy", "--name=" + name, "--statedir=" + (root_ / (name + "state")).string(),
                                 "--jointoken.file.path=" + (root_ / "tokens").string(),
                                 "--discovery.static.peers=" + peer_,
                                 "--distributed.listen=127.0.0.1:" + std::to_string(freePort(SOCK_STREAM))},
        root_ / (name + ".log"));
    return WaitForNode(name, api::NodeStatus::READY);
  }
  void KillProxy(const std::string& name) { proxies_[name]->Kill(SIGKILL); }
  bool WaitForNode(const std::string& name, api::NodeStatus::State state) const {
    return waitFor(
        [&] {
          for (const auto& n : Nodes(controlSocket()))
            if (n.description().hostname() == name && n.status().state() == state) return true;
          return false;
        },
        60s);
  }

  // Writes `text` to `file` below the cluster's directory and applies it with omctl.
  std::pair<std::string, int> Apply(const std::string& what, const std::string& file, const std::string& text) const {
    writeFile(root_ / file, text);
    const fs::path out = root_ / "omctl.out";
    const int status =
        std::system((std::string(OMCTL_BINARY) + " apply " + what + " --file=" + (root_ / file).string() +
                     " --socket=" + apiSocket().string() + " >" + out.string() + " 2>&1")
                        .c_str());
    return {readFile(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  const fs::path& Root() const { return root_; }
  std::string Logs() const {
    std::string out;
    if (controller_) out += "---- controller\n" + controller_->Log().substr(0, 20000);
    for (const auto& [name, p] : proxies_) out += "---- " + name + "\n" + p->Log().substr(0, 20000);
    return out;
  }

 private:
  fs::path controlSocket() const { return root_ / "c1" / "cluster.sock"; }
  fs::path apiSocket() const { return root_ / "c1" / "omctl.sock"; }

  fs::path root_;
  std::string peer_;
  std::unique_ptr<OmbrixProcess> controller_;
  std::map<std::string, std::unique_ptr<OmbrixProcess>> proxies_;
};

TEST(DashboardOfARunningProxy, EveryPageInChromium) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing: scripts/install-deps.sh installs it";
  }
  if (std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-selenium is missing: scripts/install-deps.sh installs it";
  }
  DashboardCluster c(fs::path("/tmp") / ("ombrix-dashboard-" + std::to_string(::getpid())));
  ASSERT_TRUE(c.StartController()) << c.Logs();
  ASSERT_TRUE(c.StartProxy("p1")) << c.Logs();
  // A second proxy that dies before the configuration arrives: a node that is down.
  ASSERT_TRUE(c.StartProxy("p2")) << c.Logs();
  c.KillProxy("p2");
  ASSERT_TRUE(c.WaitForNode("p2", api::NodeStatus::DOWN)) << c.Logs();

  dashboardFixture fixture;
  auto applied = c.Apply("static", "static.yaml", fixture.staticYAML());
  ASSERT_EQ(applied.second, 0) << applied.first;
  applied = c.Apply("dynamic", "dynamic.yaml", dashboardFixture::dynamicYAML());
  ASSERT_EQ(applied.second, 0) << applied.first;
  const std::string base = "http://127.0.0.1:" + std::to_string(fixture.internal);
  ASSERT_TRUE(waitFor(
      [&] { return run("curl -s --max-time 5 " + base + "/api/errors").find("broken@ombrix") != std::string::npos; },
      60s))
      << c.Logs();

  // The nodes reach the proxy with the cluster information, which may follow p2's fall later.
  ASSERT_TRUE(waitFor(
      [&] { return run("curl -s --max-time 5 " + base + "/api/cluster/nodes").find("DOWN") != std::string::npos; },
      60s))
      << c.Logs();

  writeFile(c.Root() / "expect.json", dashboardFixture::expectJSON());
  const std::string command = "/usr/bin/python3 '" + std::string(OMBRIX_DASHBOARD_CHECK) + "' --url '" + base +
                              "/dashboard/' --out '" + OMBRIX_SCREENSHOT_DIR + "' --prefix proxy- --expect '" +
                              (c.Root() / "expect.json").string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed (its messages are above)";
}

}  // namespace
}  // namespace integration

// The dashboard in a real browser: headless Chromium (through chromedriver and Selenium, from
// Debian) loads every page from a loopback server that answers as an ingress proxy's
// "api@internal" does, with a fixture configuration, cluster information and mesh topology.
// Screenshots land in dashboard-screenshots/ below the working directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "engine/pkg/api/api.h"
#include "engine/pkg/api/api_testing.h"
#include "pkg/drovane/api/api.h"
#include "pkg/drovane/api/dashboard/dashboard.h"
#include "platform/http/support_testing.h"

namespace ombrix::drovane::api::dashboard {
namespace {

namespace fs = std::filesystem;

class browserFixtureTopology final : public mesh::TopologyGetter {
 public:
  mesh::Topology Get() const override {
    mesh::Topology t;
    t.Pods["own@ns"] = {"own", "ns"};
    mesh::Service s{.Name = "svc", .Namespace = "ns", .TrafficType = "http"};
    s.Pods = {"own@ns"};
    s.TrafficSplits = {"split@ns"};
    t.Services["svc@ns"] = s;
    // The angle brackets show whether a page displays error text literally or lets the browser
    // read it as markup.
    t.Services["svc-v1@ns"] = mesh::Service{.Name = "svc-v1", .Namespace = "ns", .Errors = {"port 80 is <taken>"}};
    t.TrafficSplits["split@ns"] =
        mesh::TrafficSplit{.Name = "split", .Namespace = "ns", .Service = "svc@ns", .Backends = {{100, "svc-v1@ns"}}};
    return t;
  }
};

// The ingress proxy's "api@internal" over the fixture: 16 HTTP routers (so lists page), a
// controller, two ingress proxies (one down) and, with `mesh`, a Kubernetes cluster with a mesh.
struct browserProxy {
  // The store, configuration and runtime are filled before the server is created at the end, so
  // the first request already sees the complete fixture.
  explicit browserProxy(bool mesh) {
    info::Info i;
    i.Platform = mesh ? "Kubernetes" : "OnPremise";
    i.Nodes = {
        info::Node{.Name = "controller-1", .Status = "READY", .Role = "Controller", .IP = "10.0.1.1", .IsLeader = true},
        info::Node{.Name = "ingress-1", .Status = "READY", .Role = "Proxy / Ingress", .IP = "10.0.2.1"},
        info::Node{.Name = "ingress-2", .Status = "DOWN", .Role = "Proxy / Ingress", .IP = "10.0.2.2"}};
    store.Update(i);
    config.Configuration.API.emplace();
    config.Configuration.API->Dashboard = true;
    config.Configuration.API->DashboardAssets = Assets();
    config.Configuration.EntryPoints["web"].Address = ":80";
    config.Configuration.Providers.emplace().Docker.emplace();
    // The topology is passed to the API builder in both variants; setting Mesh here is what makes
    // the overview report a mesh.
    if (mesh) config.Mesh.emplace().DefaultMode = "http";
    auto rt = ::engine::api::testing::FixtureRuntime();
    for (int n = 0; n < 12; ++n) {
      auto r = std::make_shared<::engine::config::runtime::RouterInfo>();
      r->EntryPoints = {"web"};
      r->Service = "whoami@docker";
      r->Rule = fmt::format("Path(`/r{:02}`)", n);
      r->Status = "enabled";
      // Two-digit padding makes the names sort in numeric order, with r02 before r10.
      rt->Routers[fmt::format("r{:02}@file", n)] = r;
    }
    // The engine handler and the cluster API are given the same runtime configuration, so both
    // describe the same routers.
    auto engine = ::engine::api::NewBuilder(config.Configuration)(rt);
    server.emplace(NewClusterAPIBuilder(&topology)(config, rt, &store, engine));
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/dashboard/", server->Port()); }

  // Members are destroyed in reverse order, so the server goes first, while the store and topology
  // it was given by address still exist. Keep server last.
  info::Store store;
  browserFixtureTopology topology;
  config::static_::Config config;
  std::optional<platform::http::testing::TestServer> server;
};

TEST(DashboardBrowser, EveryPageInChromium) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    // Skipping leaves the test function at once, so a machine without the browser tools reports a
    // skip and not a failure.
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing: scripts/install-deps.sh installs it";
  }
  if (std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-selenium is missing: scripts/install-deps.sh installs it";
  }
  // The script is located beside this source file, so the source tree must be present when the
  // test runs.
  const fs::path script = fs::path(__FILE__).parent_path() / "browser_check.py";
  const fs::path out = fs::current_path() / "dashboard-screenshots";
  for (bool mesh : {true, false}) {
    // A fresh proxy for each variant, destroyed at the end of the pass; the differing prefixes
    // tell the two runs' output apart.
    browserProxy proxy(mesh);
    const std::string command =
        fmt::format("/usr/bin/python3 '{}' --url '{}' --out '{}' --prefix '{}' {}", script.string(), proxy.url(),
                    out.string(), mesh ? "mesh-" : "nomesh-", mesh ? "--mesh" : "");
    // Blocks until the script ends, and the proxy stays in scope to answer the browser meanwhile.
    const int status = std::system(command.c_str());
    // On POSIX the result is a wait status, not an exit code, and WEXITSTATUS only has meaning
    // once WIFEXITED holds. EXPECT lets the second variant run even if the first one fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed (its messages are above)";
  }
}

// Pins the path rules and exact error texts of the lookups against files that are really embedded,
// so renaming one of these files breaks the test.
TEST(DashboardAssets, Lookups) {
  EXPECT_TRUE(Asset("index.html"));
  auto with_backslash = Asset("img\\providers\\docker.svg");
  ASSERT_TRUE(with_backslash);
  EXPECT_EQ(*with_backslash, *Asset("img/providers/docker.svg"));
  // Keys have no leading slash and none is stripped, and the error repeats the path as it was
  // asked for.
  auto leading = Asset("/index.html");
  ASSERT_FALSE(leading);
  EXPECT_EQ(leading.error().What(), "Asset /index.html not found");
  // A directory exists only in the tree, not in the map of files, so Asset does not find it.
  EXPECT_FALSE(Asset("img"));
  auto img = AssetDir("img");
  ASSERT_TRUE(img);
  // AssetDir promises no order, so the names are sorted before the comparison.
  std::sort(img->begin(), img->end());
  EXPECT_EQ(*img, (std::vector<std::string>{"middlewares-empty.svg", "providers"}));
  auto root = AssetDir("");
  ASSERT_TRUE(root);
  EXPECT_NE(std::find(root->begin(), root->end(), "index.html"), root->end());
  // Three different causes share one error text: an empty last segment, a file where a directory
  // is needed, and an unknown name.
  for (const char* bad : {"img/", "index.html", "nope"}) {
    auto got = AssetDir(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().What(), fmt::format("Asset {} not found", bad));
  }
  auto info = AssetInfo("favicon-16x16.png");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size(), static_cast<std::int64_t>(Asset("favicon-16x16.png")->size()));
  EXPECT_FALSE(info->IsDir());
  EXPECT_EQ(AssetInfo("x").error().What(), "AssetInfo x not found");
  auto entry = Assets()->Open("img/providers");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isDir);
  // Open reports its own text here, not the "Asset missing not found" of the lookup below it.
  EXPECT_EQ(Assets()->Open("missing").error().What(), "file does not exist");
}

}  // namespace
}  // namespace ombrix::drovane::api::dashboard

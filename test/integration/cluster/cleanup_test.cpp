// The cleanup service of a real controller: a proxy killed for longer than the static
// configuration's grace period is removed from the cluster, the controller itself stays.
#include <gtest/gtest.h>

#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;

// The id of the node named `host`; empty when the controller does not list it.
std::string CleanupNodeID(const fs::path& socket, const std::string& host) {
  for (const auto& n : Nodes(socket))
    if (n.description().hostname() == host) return n.id();
  return "";
}

TEST(CleanupOfProcesses, AProxyDownForLongerThanTheGracePeriodIsRemoved) {
  const fs::path root = fs::path("/tmp") / ("ombrix-cleanup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "c1");
  const std::string peer = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
  const fs::path controlSocket = root / "c1" / "cluster.sock", apiSocket = root / "c1" / "omctl.sock";
  std::optional<OmbrixProcess> controller;
  // Swept every second instead of every 10 minutes.
  controller.emplace(
      std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root / "state").string(),
                               "--socket=" + controlSocket.string(), "--bind=" + peer, "--advertise=" + peer,
                               "--jointoken.file.path=" + (root / "tokens").string(),
                               "--discovery.static.peers=" + peer, "--api.socket=" + apiSocket.string(),
                               "--cleanupinterval=1s", "--log.level=debug"},
      root / "c1.log");
  ASSERT_TRUE(waitFor([&] { return fs::exists(root / "tokens" / "proxy") && !Nodes(controlSocket).empty(); }, 40s))
      << controller->Log();

  std::optional<OmbrixProcess> proxy;
  proxy.emplace(std::vector<std::string>{"proxy", "--name=p1", "--statedir=" + (root / "proxystate").string(),
                                         "--jointoken.file.path=" + (root / "tokens").string(),
                                         "--discovery.static.peers=" + peer,
                                         "--distributed.listen=127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)),
                                         "--log.level=debug"},
                root / "p1.log");
  std::string id;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& n : Nodes(controlSocket))
          if (n.description().hostname() == "p1" && n.status().state() == api::NodeStatus::READY) id = n.id();
        return !id.empty();
      },
      40s))
      << controller->Log() << proxy->Log();

  // A grace period of 2 s, applied as an operator does; an entry point of its own keeps the
  // proxy off the default ":80".
  writeFile(root / "static.yaml",
            "entryPoints:\n  web:\n    address: \"127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)) +
                "\"\ncluster:\n  cleanup:\n    gracePeriod: 2s\n");
  const std::string applied =
      run(std::string(OMCTL_BINARY) + " apply static --file=" + (root / "static.yaml").string() +
          " --socket=" + apiSocket.string() + " 2>&1");
  ASSERT_NE(applied.find("applied"), std::string::npos) << applied;

  proxy.reset();  // SIGKILL: the node goes down without leaving
  EXPECT_TRUE(waitFor([&] { return CleanupNodeID(controlSocket, "p1").empty(); }, 90s)) << controller->Log();
  EXPECT_NE(controller->Log().find("Proxy \\\"" + id + "\\\" removed from the cluster after being down for"),
            std::string::npos)
      << controller->Log();
  EXPECT_FALSE(CleanupNodeID(controlSocket, "c1").empty());

  controller.reset();
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace integration

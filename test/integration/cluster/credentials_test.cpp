// The credentials of `ombrix generate credentials` against a real controller: the printed
// cluster file is read back and validated by omctl, whose client certificate the controller's
// TCP control API accepts; a certificate of another authority is turned away, and so is a
// cluster file that does not validate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/archive/archive.h"
#include "pkg/omctl/cluster_config.h"
#include "platform/http/certs_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;
using platform::http::testing::MakeCert;

// A zip archive with the control API's certificate authority and its server certificate.
std::string CredentialsBundle(const platform::http::testing::PemPair& ca,
                              const platform::http::testing::PemPair& server) {
  std::string bundle;
  auto w = ombrix::archive::NewWriter(bundle, "zip");
  if (!w) return "";
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"ca.crt", ca.cert}, {"ca.key", ca.key}, {"srv.crt", server.cert}, {"srv.key", server.key}}) {
    if (!(*w)->AddFile(name, content)) return "";
  }
  if (!(*w)->Close()) return "";
  return bundle;
}

// Runs `command` through the shell; its standard output and error together, and its exit status.
std::pair<std::string, int> CredentialsRun(const std::string& command, const fs::path& out) {
  int status = std::system((command + " >" + out.string() + " 2>&1").c_str());
  return {readFile(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(GeneratedCredentials, ReachTheTCPControlAPIOfARealController) {
  const fs::path root = fs::path("/tmp") / ("ombrix-credentials-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "c1");
  const auto ca = MakeCert("control api ca", {});
  const auto server = MakeCert("c1", {"IP:127.0.0.1"}, &ca);
  const std::string bundle = CredentialsBundle(ca, server);
  ASSERT_FALSE(bundle.empty());
  writeFile(root / "bundle.zip", bundle);

  const std::string peer = "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM));
  const uint16_t apiPort = freePort(SOCK_STREAM);
  const fs::path apiSocket = root / "c1" / "omctl.sock";
  const fs::path controlSocket = root / "c1" / "cluster.sock";
  std::optional<OmbrixProcess> controller;
  controller.emplace(
      std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root / "state").string(),
                               "--socket=" + controlSocket.string(), "--bind=" + peer, "--advertise=" + peer,
                               "--jointoken.file.path=" + (root / "tokens").string(),
                               "--discovery.static.peers=" + peer, "--api.socket=" + apiSocket.string(),
                               "--api.addr=127.0.0.1:" + std::to_string(apiPort),
                               "--api.bundle=" + (root / "bundle.zip").string(), "--log.level=debug"},
      root / "c1.log");
  ASSERT_TRUE(waitFor([&] { return !Nodes(controlSocket).empty() && LoopbackAccepts(apiPort); }, 40s))
      << controller->Log();

  // The printed cluster file names the cluster, the API's CA and the Swarm hosts given.
  const fs::path clusterFile = root / "cluster.yml";
  // Only standard output goes to the file, as an operator would redirect it.
  const int status = std::system((std::string(OMBRIX_BINARY) + " generate credentials --socket=" + apiSocket.string() +
                                  " --cluster=prod --swarm.hosts=127.0.0.1 --swarm.port=" + std::to_string(apiPort) +
                                  " >" + clusterFile.string() + " 2>" + (root / "generate.err").string())
                                     .c_str());
  const std::string printed = readFile(clusterFile);
  ASSERT_EQ(status, 0) << printed << readFile(root / "generate.err") << controller->Log();
  auto parsed = ombrix::omctl::ParseClusterConfig(printed);
  ASSERT_TRUE(parsed) << parsed.error().What() << "\n" << printed;
  ASSERT_TRUE(parsed->Validate()) << printed;
  EXPECT_EQ(parsed->ClusterName, "prod");
  ASSERT_TRUE(parsed->TLS);
  EXPECT_EQ(parsed->TLS->CA, ca.cert);
  EXPECT_EQ(parsed->APIAddrs(), std::vector<std::string>{"127.0.0.1:" + std::to_string(apiPort)});
  EXPECT_EQ(printed.find("kubernetes"), std::string::npos) << printed;

  // omctl reads the file back and lists the nodes over TCP with its certificate.
  auto omctl = [&](const fs::path& file) {
    return CredentialsRun(std::string(OMCTL_BINARY) + " get nodes --clusterfile=" + file.string(), root / "omctl.out");
  };
  auto [nodes, listed] = omctl(clusterFile);
  EXPECT_EQ(listed, 0) << nodes << controller->Log();
  EXPECT_NE(nodes.find("c1"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("LEADER"), std::string::npos) << nodes;

  // What the controller refuses or omctl does not accept.
  const auto strangerCA = MakeCert("another ca", {});
  const auto stranger = MakeCert("stranger", {}, &strangerCA, true);
  struct Case {
    std::string name;
    ombrix::omctl::ClusterConfig file;
    std::string error;
  };
  auto with = [&](auto change) {
    ombrix::omctl::ClusterConfig c = *parsed;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"a certificate of another authority", with([&](auto& c) {
         c.TLS->Cert = stranger.cert;
         c.TLS->Key = stranger.key;
       }),
       "unable to reach a controller at 127.0.0.1:" + std::to_string(apiPort)},
      {"a key where the certificate belongs", with([&](auto& c) { c.TLS->Cert = c.TLS->Key; }),
       "invalid cluster file " + (root / "case.yml").string() + ": invalid tls client certificate"},
      {"no platform", with([](auto& c) { c.Swarm.reset(); }),
       "invalid cluster file " + (root / "case.yml").string() + ": missing valid platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.file.Store((root / "case.yml").string()));
    auto [out, code] = omctl(root / "case.yml");
    EXPECT_NE(code, 0) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("LEADER"), std::string::npos) << out;
  }

  controller.reset();
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace integration

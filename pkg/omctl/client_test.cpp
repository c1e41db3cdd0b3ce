/*
 * Exercises the client helpers and the cluster file against real files, an absent socket and
 * generated certificates. Tests that touch the disk work in a directory of their own from
 * ClientTempDir and remove it at the end. The validation test copies one good SampleClusterConfig
 * for each case and changes the copy, so the expected message comes from that case's change alone.
 * Error texts are compared word for word, so rewording a message in the code means changing it
 * here too.
 */
#include "pkg/omctl/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/http/certs_testing.h"

namespace ombrix::omctl {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;

// Must be called from a running test, because current_test_info() is null outside one.
fs::path ClientTempDir() {
  // The process id and the test name together keep parallel runs and different tests out of each
  // other's files.
  auto dir = fs::temp_directory_path() / ("omctl-client-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an earlier run with the same process id may have left; a path that does not exist
  // is no error here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The match is case-sensitive, so "TAR" is refused where "tar" passes. In "dir.zip/backup" the dot
// belongs to the directory, which leaves the last element without an extension.
TEST(ClientArchiveType, ComesFromTheExtensionOfTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup.tar", "tar"},
      {"/tmp/x.y/backup.zip", "zip"},
      {"backup.TAR", "expected tar or zip got \"TAR\""},
      {"backup.gz", "expected tar or zip got \"gz\""},
      {"backup", "unknown archive type"},
      {"dir.zip/backup", "unknown archive type"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto got = getArchiveType(path);
    // One expected string serves both outcomes: the type on success, the error text on failure.
    EXPECT_EQ(got ? *got : got.error().What(), want);
  }
}

TEST(ClientRootCAs, FilesBecomeTheirContentOthersStay) {
  auto dir = ClientTempDir();
  auto pem = (dir / "ca.pem").string();
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  // The three entries are a readable file, PEM text given inline and a path that names nothing.
  // Results keep the input order, which the index checks below depend on.
  auto got = loadContents({pem, "-----BEGIN CERTIFICATE-----\nBB==", (dir / "missing.pem").string()});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ((*got)[1], "-----BEGIN CERTIFICATE-----\nBB==");
  EXPECT_EQ((*got)[2], (dir / "missing.pem").string());
  fs::remove_all(dir);
}

TEST(ClientUnixSocket, DialsWithoutWaitingAndFailsOnTheFirstCall) {
  auto dir = ClientTempDir();
  // Nothing ever listens on none.sock, so success here shows that creating the client does not
  // connect.
  auto client = NewUNIXClient(Context::Background(), (dir / "none.sock").string());
  ASSERT_TRUE(client) << client.error().What();
  auto st = (*client)->Recover(Context::Background());
  ASSERT_FALSE(st);
  // Recover wraps the message but must keep the gRPC code, which callers can then test.
  EXPECT_EQ(st.error().Code(), int(grpc::StatusCode::UNAVAILABLE));
  fs::remove_all(dir);
}

ClusterConfig SampleClusterConfig() {
  auto ca = platform::http::testing::MakeCert("api-ca", {}, nullptr);
  auto client = platform::http::testing::MakeCert("client.prod", {"client.prod"}, &ca, true);
  // One IPv4 and one IPv6 host, so that both forms of address are covered by the tests using this
  // sample.
  return {.ClusterName = "prod",
          .TLS = TLSConfig{.Cert = client.cert, .Key = client.key, .CA = ca.cert},
          .Swarm = SwarmConfig{.Hosts = {"10.0.0.1", "fd00::1"}, .Port = 55055}};
}

TEST(ClusterFile, ValidatesItsSectionsInOrder) {
  const ClusterConfig good = SampleClusterConfig();
  struct Case {
    std::string name;
    std::function<void(ClusterConfig&)> change;
    std::string error;
  };
  // The Swarm section stays valid unless a case changes it. The Kubernetes case without a
  // namespace therefore also shows that one good platform does not excuse a bad one.
  const Case cases[] = {
      {"valid", [](ClusterConfig&) {}, ""},
      {"no name", [](ClusterConfig& c) { c.ClusterName.clear(); }, "missing cluster name"},
      {"no tls", [](ClusterConfig& c) { c.TLS.reset(); }, "missing tls configuration"},
      {"key as certificate", [](ClusterConfig& c) { c.TLS->Cert = c.TLS->Key; }, "invalid tls client certificate"},
      {"certificate as key", [](ClusterConfig& c) { c.TLS->Key = c.TLS->CA; }, "invalid tls client private key"},
      {"no ca", [](ClusterConfig& c) { c.TLS->CA = ""; }, "invalid tls ca certificate"},
      {"no platform", [](ClusterConfig& c) { c.Swarm.reset(); }, "missing valid platform"},
      {"kubernetes without namespace", [](ClusterConfig& c) { c.Kubernetes = KubernetesConfig{.KubeConfig = "k"}; },
       "missing kubernetes namespace"},
      {"swarm and kubernetes together",
       [](ClusterConfig& c) { c.Kubernetes = KubernetesConfig{.KubeConfig = "k", .Namespace = "n"}; }, ""},
      {"swarm without hosts", [](ClusterConfig& c) { c.Swarm->Hosts.clear(); }, "missing swarm hosts"},
      {"on premise without hosts",
       [](ClusterConfig& c) {
         c.Swarm.reset();
         c.OnPremise = OnPremiseConfig{};
       },
       "missing on-premise hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterConfig cfg = good;
    c.change(cfg);
    auto st = cfg.Validate();
    // An empty expected error means that validation must succeed.
    EXPECT_EQ(st ? "" : st.error().What(), c.error);
  }
}

TEST(ClusterFile, AddressesPreferSwarmAndBracketIPv6) {
  ClusterConfig c = SampleClusterConfig();
  EXPECT_EQ(c.APIAddrs(), (std::vector<std::string>{"10.0.0.1:55055", "[fd00::1]:55055"}));
  // With both sections present, Swarm's hosts and port win; on-premise is used only after Swarm is
  // reset.
  c.OnPremise = OnPremiseConfig{.Hosts = {"h"}, .Port = 1};
  EXPECT_EQ(c.APIAddrs().front(), "10.0.0.1:55055");
  c.Swarm.reset();
  EXPECT_EQ(c.APIAddrs(), std::vector<std::string>{"h:1"});
  c.OnPremise.reset();
  // Kubernetes alone yields no addresses, since its section holds no host list.
  c.Kubernetes = KubernetesConfig{.Namespace = "n"};
  EXPECT_TRUE(c.APIAddrs().empty());
}

TEST(ClusterFile, StoreWritesAPrivateFileThatReadsBackTheSame) {
  auto dir = ClientTempDir();
  // Neither "new" nor "dir" exists yet, so Store has to create both levels.
  auto path = (dir / "new" / "dir" / "prod.yaml").string();
  ClusterConfig c = SampleClusterConfig();
  c.Kubernetes = KubernetesConfig{.KubeConfig = "/k", .Namespace = "ombrix", .ForwardedPort = 8443};
  ASSERT_TRUE(c.Store(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = ReadClusterConfig(path);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, c);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the layout: the name first, then the PEM text as a literal block indented below its key.
  EXPECT_TRUE(text.starts_with("cluster_name: prod\ntls:\n  cert: |\n    -----BEGIN CERTIFICATE-----")) << text;

  // An existing file, even one others could read, is overwritten and made private.
  ::chmod(path.c_str(), 0644);
  c.ClusterName = "staging";
  ASSERT_TRUE(c.Store(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadClusterConfig(path)->ClusterName, "staging");
  fs::remove_all(dir);
}

// Narrowing 70000 to 16 bits would silently give 4464. The text has no tls section either, yet the
// port is what gets reported, because the range is checked while parsing and not by Validate.
TEST(ClusterFile, APortOutOfRangeIsRefused) {
  auto got = ParseClusterConfig("cluster_name: p\nswarm:\n  hosts: [a]\n  port: 70000\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "invalid port: port 70000 is out of range 0-65535");
}

}  // namespace
}  // namespace ombrix::omctl

/*
 * Runs the controller's listeners for real, over Unix sockets in a temporary directory and over
 * loopback TCP with certificates made in the process. Bundles are zipped in memory from one shared
 * set of certificates, then passed through loadBundle or startNetServer. The fixture's node was
 * never started, so a Recover call that gets through comes back with the node's own refusal, and
 * the tests read that error as proof that the transport accepted the client. The ErrCond is
 * checked to stay empty while a server runs.
 */
#include "pkg/cmd/ombrix/controller/api.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/archive/archive.h"
#include "pkg/cluster/node.h"
#include "pkg/omctl/client.h"
#include "pkg/omctl/server.h"
#include "pkg/tlsutil/tlsutil.h"
#include "platform/http/certs_testing.h"

namespace ombrix::cmd::ombrix::controller {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::MakeCert;
using platform::http::testing::PemPair;

// The writer fills `out` as it goes, and Close has to come before the return because a zip's
// central directory is written last.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files, const archive::Type& type = "zip") {
  std::string out;
  auto w = archive::NewWriter(out, type);
  EXPECT_TRUE(w);
  for (const auto& [name, content] : files) EXPECT_TRUE((*w)->AddFile(name, content));
  EXPECT_TRUE((*w)->Close());
  return out;
}

// Members are initialised in declaration order, so each CA must stay above the certificates it
// signs. `stranger` is a proper client certificate from a CA that the bundle does not hold.
struct Certs {
  PemPair ca = MakeCert("api-ca", {}, nullptr);
  PemPair server = MakeCert("localhost", {"localhost"}, &ca);
  PemPair client = MakeCert("client.ops", {"client.ops"}, &ca, /*client=*/true);
  PemPair other_ca = MakeCert("other-ca", {}, nullptr);
  PemPair stranger = MakeCert("client.x", {"client.x"}, &other_ca, /*client=*/true);

  std::vector<std::pair<std::string, std::string>> Files() const {
    return {{"ca.crt", ca.cert}, {"ca.key", ca.key}, {"srv.crt", server.cert}, {"srv.key", server.key}};
  }
};

const Certs& TestCerts() {
  // Made once per process. CallTCP trusts this same CA, so a second set would not match the
  // servers the tests start.
  static const Certs certs;
  return certs;
}

class APIServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The name also counts towards the
    // socket path, which Linux limits to 108 bytes with its terminator: under "/tmp" with a
    // five-digit pid, the longest path used here is 93 characters.
    dir_ = fs::temp_directory_path() / ("ombrix-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A real node that was never started: recovery refuses it for want of an unlock key.
    platform::orchestration::node::ManagerSettings settings;
    settings.name = "c1";
    settings.state_dir = (dir_ / "state").string();
    node_ = std::make_shared<cluster::Node>(
        settings, nullptr,
        engine::log::Logger::New(
            {.level = engine::log::Level::kFatal, .sink = std::make_shared<engine::log::MemorySink>()}));
    api_ = std::make_unique<omctl::Server>(NodeRecoverer(node_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<cluster::Node> node_;
  std::unique_ptr<omctl::Server> api_;
  ErrCond cond_;
};

// With both settings empty the address is reported, which pins the order of the checks. The last
// two expectations pin the defaults.
TEST(APIConfig, ValidateNamesTheMissingSetting) {
  struct Case {
    APIConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.Socket = "/run/a.sock", .Addr = ":55055"}, ""},
      {{.Socket = "", .Addr = ":55055"}, "API socket is required"},
      {{.Socket = "/run/a.sock", .Addr = ""}, "API addr is required"},
      {{.Socket = "", .Addr = ""}, "API addr is required"},
  };
  for (const auto& c : cases) {
    auto st = c.cfg.Validate();
    EXPECT_EQ(st ? "" : st.error().What(), c.want);
  }
  EXPECT_EQ(APIConfig{}.Socket, "/var/run/ombrix/omctl.sock");
  EXPECT_EQ(APIConfig{}.Addr, ":55055");
}

TEST(LoadBundle, ReadsTheFourEntriesInlineOrFromAFile) {
  const auto& certs = TestCerts();
  std::string zip = Zip(certs.Files());
  fs::path file = fs::temp_directory_path() / ("bundle-" + std::to_string(::getpid()) + ".zip");
  // The temporary stream closes at the end of the statement, so the whole archive is on disk
  // before loadBundle opens it.
  std::ofstream(file, std::ios::binary) << zip;
  // The same option takes either form: first the archive's bytes, then a path to them.
  for (const std::string& option : {zip, file.string()}) {
    auto b = loadBundle(APIConfig{.Bundle = option});
    ASSERT_TRUE(b) << b.error().What();
    EXPECT_EQ(b->CACert, certs.ca.cert);
    EXPECT_EQ(b->CAKey, certs.ca.key);
    EXPECT_EQ(b->SrvCert, certs.server.cert);
    EXPECT_EQ(b->SrvKey, certs.server.key);
  }
  fs::remove(file);
}

TEST(LoadBundle, FailsOnTheFirstMissingEntryWithItsMessage) {
  const auto& certs = TestCerts();
  // Drops one entry and adds an unrelated one, so the archive still holds four files. A loader
  // that merely counted entries would pass it, and the extra file must not cause an error itself.
  auto without = [&](const std::string& name) {
    auto files = certs.Files();
    std::erase_if(files, [&](const auto& f) { return f.first == name; });
    files.emplace_back("readme.txt", "ignored");
    return Zip(files);
  };
  struct Case {
    std::string name;
    std::string bundle;
    std::string want;
  };
  const Case cases[] = {
      {"no ca.crt", without("ca.crt"), "unable to read ca.cert from bundle: file does not exist"},
      {"no ca.key", without("ca.key"), "unable to read ca.key from bundle: file does not exist"},
      {"no srv.crt", without("srv.crt"), "unable to read srv.crt from bundle: file does not exist"},
      {"no srv.key", without("srv.key"), "unable to read srv.key from bundle: file does not exist"},
      {"a tar archive", Zip(certs.Files(), "tar"),
       "certificate bundle is not a valid zip file: unable to create reader: "},
      {"not an archive", "just text", "certificate bundle is not a valid zip file: unable to create reader: "},
  };
  for (const auto& c : cases) {
    auto b = loadBundle(APIConfig{.Bundle = c.bundle});
    ASSERT_FALSE(b) << c.name;
    // Compares just the prefix, since the end of some messages comes from the archive reader.
    EXPECT_EQ(b.error().What().substr(0, c.want.size()), c.want) << c.name << ": " << b.error().What();
  }
}

TEST_F(APIServers, UnixSocketServesWithoutCertificatesToItsOwnerOnly) {
  // Neither "new" nor "deeper" exists yet, so the start has to create two levels.
  APIConfig cfg{.Socket = (dir_ / "new" / "deeper" / "omctl.sock").string()};
  auto server = startUnixServer(cfg, *api_, cond_);
  ASSERT_TRUE(server) << server.error().What();
  struct stat st {};
  ASSERT_EQ(::stat(cfg.Socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (fs::path d : {dir_ / "new", dir_ / "new" / "deeper"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  auto client = omctl::NewUNIXClient(platform::core::Context::Background(), cfg.Socket);
  ASSERT_TRUE(client);
  // Recover reaches the node, which refuses without an unlock key.
  auto rec = (*client)->Recover(platform::core::Context::Background());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().What(), "rpc error: code = Internal desc = unable to recover node: node has no unlock key");

  // A request far beyond gRPC's default 4 MiB limit reaches the endpoint, which refuses what
  // is not JSON.
  ::ApplyRequest big;
  // 64 << 20 is 67,108,864 bytes, sixteen times the default limit.
  big.set_config(std::string(64 << 20, 'x'));
  grpc::ClientContext call;
  google::protobuf::Empty resp;
  // INVALID_ARGUMENT comes from the endpoint; a message over gRPC's size limit would give
  // RESOURCE_EXHAUSTED instead.
  EXPECT_EQ((*client)->API().Apply(&call, big, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  EXPECT_FALSE(cond_.Peek());
  (*server)->GracefulStop();
  // Blocks until the serving thread has signalled, so the check does not race with the shutdown.
  // The end of serving is reported as an error even after a graceful stop.
  auto outcome = cond_.Wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().What(), "unable to serve UNIX API: server stopped");
}

TEST_F(APIServers, UnixSocketReplacesAStaleFileButNotALiveSocket) {
  APIConfig cfg{.Socket = (dir_ / "omctl.sock").string()};
  // A plain file stands in for the stale socket: nothing answers on it, so the start removes it
  // and binds in its place.
  std::ofstream(cfg.Socket) << "stale";
  auto server = startUnixServer(cfg, *api_, cond_);
  ASSERT_TRUE(server) << server.error().What();
  EXPECT_TRUE(fs::is_socket(cfg.Socket));

  // A live socket is another controller's API: it is left to it.
  ErrCond other;
  // Uses its own ErrCond, so the check on `cond_` below speaks for the first server alone.
  auto second = startUnixServer(cfg, *api_, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "unable to create API socket: another node is using socket " + cfg.Socket);
  auto client = omctl::NewUNIXClient(platform::core::Context::Background(), cfg.Socket);
  ASSERT_TRUE(client);
  // Answered by the first server, which refuses without an unlock key.
  auto rec = (*client)->Recover(platform::core::Context::Background());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().What(), "rpc error: code = Internal desc = unable to recover node: node has no unlock key");
  EXPECT_FALSE(cond_.Peek()) << "the first server still serves";

  // A regular file sits where a parent directory is needed. is_directory is false for it and mkdir
  // gives EEXIST, so MakeSocketDir fails before any socket is touched.
  std::ofstream(dir_ / "file") << "x";
  auto bad = startUnixServer(APIConfig{.Socket = (dir_ / "file" / "omctl.sock").string()}, *api_, cond_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("unable to create socket directory: ")) << bad.error().What();
}

// One Recover call over TCP with TLS, presenting `client` (none when null).
grpc::Status CallTCP(int port, const PemPair* client) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = TestCerts().ca.cert;
  if (client) {
    opts.pem_private_key = client->key;
    opts.pem_cert_chain = client->cert;
  }
  // Dials by name because the server certificate is issued for "localhost", and TLS checks the
  // name dialled against it.
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(opts));
  auto stub = omctl::NewAPIClient(channel);
  grpc::ClientContext call;
  // Bounds the test if the server never answers.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  google::protobuf::Empty req, resp;
  return stub->Recover(&call, req, &resp);
}

TEST_F(APIServers, TCPServesOnlyClientsWithACertificateFromTheBundlesCA) {
  const auto& certs = TestCerts();
  tlsutil::CertGenerator generator;
  // Port 0 lets the system pick a free port, which Port() then returns.
  APIConfig cfg{.Addr = "127.0.0.1:0", .Bundle = Zip(certs.Files())};
  auto server = startNetServer(cfg, *api_, cond_, generator);
  ASSERT_TRUE(server) << server.error().What();
  int port = (*server)->Port();
  ASSERT_GT(port, 0);

  auto ok = CallTCP(port, &certs.client);
  // INTERNAL is the good result here: the handshake passed and the call reached the node, which
  // refused it.
  EXPECT_EQ(ok.error_code(), grpc::StatusCode::INTERNAL) << ok.error_message();
  EXPECT_EQ(ok.error_message(), "unable to recover node: node has no unlock key");
  // Refused during the handshake: the call never reaches the service.
  EXPECT_EQ(CallTCP(port, nullptr).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The certificate is well formed but signed by the other CA, so it is the chain that fails.
  EXPECT_EQ(CallTCP(port, &certs.stranger).error_code(), grpc::StatusCode::UNAVAILABLE);

  // The bundle's CA now signs client credentials, which the listener accepts.
  auto creds = generator.Generate("ops");
  ASSERT_TRUE(creds) << creds.error().What();
  // startNetServer gave the bundle's CA to this generator, so the credentials it issues carry that
  // CA.
  EXPECT_EQ(creds->CACert, certs.ca.cert);
  PemPair issued{creds->Cert, creds->Key};
  EXPECT_EQ(CallTCP(port, &issued).error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(APIServers, TCPStartFailuresNameTheirStep) {
  const auto& certs = TestCerts();
  // Builds a full bundle with one entry's content replaced, so that loadBundle succeeds and a
  // later step is the one to fail.
  auto files = [&](std::string name, std::string content) {
    auto f = certs.Files();
    for (auto& [n, c] : f) {
      if (n == name) c = content;
    }
    return Zip(f);
  };
  // Something already listens on this port.
  tlsutil::CertGenerator generator;
  // Stays in scope to the end of the test, so its port is still taken when the last case tries it.
  auto taken = startNetServer(APIConfig{.Addr = "127.0.0.1:0", .Bundle = Zip(certs.Files())}, *api_, cond_, generator);
  ASSERT_TRUE(taken);
  std::string busy = "127.0.0.1:" + std::to_string((*taken)->Port());

  struct Case {
    std::string name;
    APIConfig cfg;
    std::string want;
  };
  // The cases follow the order of steps in startNetServer: load the bundle, set the CA, configure
  // TLS, bind.
  const Case cases[] = {
      {"bundle without srv.key",
       {.Addr = "127.0.0.1:0",
        .Bundle = Zip({{"ca.crt", certs.ca.cert}, {"ca.key", certs.ca.key}, {"srv.crt", certs.server.cert}})},
       "unable to load bundle: unable to read srv.key from bundle: file does not exist"},
      {"bad CA key", {.Addr = "127.0.0.1:0", .Bundle = files("ca.key", "junk")}, "unable to update CA: "},
      {"bad server certificate",
       {.Addr = "127.0.0.1:0", .Bundle = files("srv.crt", "junk")},
       "unable to create TLS configurator: "},
      {"address in use", {.Addr = busy, .Bundle = Zip(certs.Files())}, "unable to listen on \"" + busy + "\": "},
  };
  for (const auto& c : cases) {
    // A fresh generator for each case, because a start that fails after SetCA has already changed
    // the one it was given.
    tlsutil::CertGenerator g;
    auto server = startNetServer(c.cfg, *api_, cond_, g);
    ASSERT_FALSE(server) << c.name;
    EXPECT_EQ(server.error().What().substr(0, c.want.size()), c.want) << c.name << ": " << server.error().What();
  }
  // Failed starts never reach Serve, and the first server is still running, so nothing may have
  // signalled.
  EXPECT_FALSE(cond_.Peek());
}

}  // namespace
}  // namespace ombrix::cmd::ombrix::controller

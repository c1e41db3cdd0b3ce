/*
 * Runs the credentials command as a user would, with arguments in and YAML or an error out,
 * against a local control API. One test covers the options and the printed file for both
 * platforms. The other takes the printed certificate to a TLS listener and checks that it is
 * accepted, while one from a different CA is not. The fixture's CA links the parts: it signs the
 * issued credentials and the listener's certificate, and it is the CA expected in the file.
 */
#include "pkg/cmd/ombrix/gen/gen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/archive/archive.h"
#include "pkg/cmd/ombrix/controller/api.h"
#include "pkg/cmd/ombrix/loader/loader.h"
#include "pkg/omctl/api_testing.h"
#include "platform/http/certs_testing.h"

namespace ombrix::cmd::ombrix::gen {
namespace {

using platform::http::testing::MakeCert;

// A controller's control API whose credential generator holds the API bundle's CA.
class GenCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API and the fixture share one generator, so the CA set on the next line, after the
    // start, is the one used to answer requests.
    ASSERT_TRUE(api_.Start([&](omctl::Delegates& d) { d.credGen = std::make_shared<omctl::CAGenerator>(gen_); }));
    ASSERT_TRUE(gen_->SetCA(ca_.cert, ca_.key));
  }

  // What one run printed, and its error text, which is empty on success.
  struct GenRun {
    std::string out;
    std::string error;
  };
  // Parses and runs the command under the given name, adding the test API's socket as the last
  // option and the name as the first argument. The same stream takes the command's output and
  // whatever Execute prints, so an empty out means that neither wrote anything.
  GenRun Run(const std::string& name, std::vector<std::string> args) {
    std::ostringstream out;
    auto cmd = Credentials(out).Get(name, loader::DefaultLoaders());
    args.push_back("--socket=" + api_.socket());
    args.insert(args.begin(), name);
    auto st = engine::cli::Execute(*cmd, args, out);
    return {out.str(), st ? "" : st.error().What()};
  }

  // The null issuer makes this a root of its own; the second test passes it as the issuer of the
  // server certificate.
  platform::http::testing::PemPair ca_ = MakeCert("api-ca", {}, nullptr);
  std::shared_ptr<tlsutil::CertGenerator> gen_ = std::make_shared<tlsutil::CertGenerator>();
  omctl::testing::LocalAPI api_;
};

TEST_F(GenCredentials, PrintsAClusterFileForTheChosenPlatformOrSaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::string command = "credentials";
    std::vector<std::string> args;
    std::string error;  // part of the command's error; empty: succeeds
    std::function<void(const omctl::ClusterConfig&, const std::string& yaml)> check = {};
  };
  // The cases also go through the short names c, cred and creds. Where a port or namespace is not
  // given, the expected value is the default: 55055 for Swarm, "ombrix" for the namespace and 0
  // for the forwarded port.
  const Case cases[] = {
      {"swarm hosts",
       "credentials",
       {"--cluster=prod", "--swarm.hosts=10.0.0.1,10.0.0.2"},
       "",
       [](const omctl::ClusterConfig& c, const std::string& yaml) {
         ASSERT_TRUE(c.Swarm);
         EXPECT_EQ(c.Swarm->Hosts, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
         EXPECT_EQ(c.Swarm->Port, 55055);
         // A platform that was not chosen must leave no section at all in the file, not even an
         // empty one.
         EXPECT_EQ(yaml.find("kubernetes"), std::string::npos);
         EXPECT_EQ(yaml.find("onPremise"), std::string::npos);
       }},
      {"kubernetes config path only",
       "creds",
       {"--cluster=prod", "--kubernetes.kubeconfig=/home/u/.kube/config"},
       "",
       [](const omctl::ClusterConfig& c, const std::string&) {
         ASSERT_TRUE(c.Kubernetes);
         EXPECT_EQ(c.Kubernetes->KubeConfig, "/home/u/.kube/config");
         EXPECT_EQ(c.Kubernetes->Namespace, "ombrix");
         EXPECT_EQ(c.Kubernetes->ForwardedPort, 0);
         EXPECT_FALSE(c.Swarm);
       }},
      {"hosts are split at every comma",
       "c",
       {"--cluster=prod", "--swarm.hosts=a, b,,c"},
       "",
       [](const omctl::ClusterConfig& c, const std::string&) {
         // Neither trimmed nor filtered: the space before b stays, and the double comma yields an
         // empty host.
         EXPECT_EQ(c.Swarm->Hosts, (std::vector<std::string>{"a", " b", "", "c"}));
       }},
      {"kubernetes without config path",
       "credentials",
       {"--cluster=prod", "--kubernetes"},
       "unable to validate configuration: missing a Kubernetes config path"},
      {"both platforms",
       "cred",
       {"--cluster=prod", "--swarm.hosts=a", "--kubernetes.kubeconfig=k"},
       "unable to validate configuration: cannot set configurations for Swarm and Kubernetes at the same time"},
      {"no platform",
       "credentials",
       {"--cluster=prod"},
       "unable to validate configuration: at least one platform must be configured"},
      {"swarm without hosts",
       "credentials",
       {"--cluster=prod", "--swarm"},
       "unable to validate configuration: missing swarm API hosts"},
      {"port out of range",
       "credentials",
       {"--cluster=prod", "--swarm.hosts=a", "--swarm.port=70000"},
       "invalid --swarm.port: port 70000 is out of range 0-65535"},
      {"no cluster name",
       "credentials",
       {"--swarm.hosts=a"},
       "unable to generate new credentials: rpc error: code = InvalidArgument desc = cluster must be not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Run(c.command, c.args);
    if (!c.error.empty()) {
      // Only a part is compared, so a case need not spell out all the text around the message it
      // is about.
      EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
      // A failed run must print nothing, or a redirected output could be taken for a cluster file.
      EXPECT_EQ(run.out, "");
      continue;
    }
    ASSERT_EQ(run.error, "");
    // Reads the output back with the client's own parser, so the whole of it has to be a valid
    // cluster file with no stray lines.
    auto file = omctl::ParseClusterConfig(run.out);
    ASSERT_TRUE(file) << file.error().What();
    EXPECT_TRUE(file->Validate()) << run.out;
    EXPECT_EQ(file->ClusterName, "prod");
    EXPECT_EQ(file->TLS->CA, ca_.cert);
    c.check(*file, run.out);
  }
}

TEST_F(GenCredentials, TheTCPControlAPIAcceptsThePrintedCertificate) {
  // The host is localhost to match the name in the server certificate made below.
  auto run = Run("credentials", {"--cluster=prod", "--swarm.hosts=localhost"});
  ASSERT_EQ(run.error, "");
  auto file = omctl::ParseClusterConfig(run.out);
  ASSERT_TRUE(file && file->Validate());

  // The controller's TCP listener with an API bundle of the same CA.
  auto server = MakeCert("localhost", {"localhost"}, &ca_);
  std::string bundle;
  {
    // The writer fills the string in memory. It is closed and gone at the end of this block,
    // before the listener is given the finished archive.
    auto w = archive::NewWriter(bundle, "zip");
    ASSERT_TRUE(w);
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"ca.crt", ca_.cert}, {"ca.key", ca_.key}, {"srv.crt", server.cert}, {"srv.key", server.key}}) {
      ASSERT_TRUE((*w)->AddFile(name, content));
    }
    ASSERT_TRUE((*w)->Close());
  }
  controller::ErrCond cond;
  // Port 0 lets the system pick a free port, which is read back from the listener for the client
  // addresses below. The listener serves the same API server that issued the credentials.
  auto listener = controller::startNetServer(controller::APIConfig{.Addr = "127.0.0.1:0", .Bundle = bundle},
                                             api_.server(), cond, *gen_);
  ASSERT_TRUE(listener) << listener.error().What();

  auto client = omctl::NewTLSClient("localhost:" + std::to_string((*listener)->Port()), *file->TLS);
  ASSERT_TRUE(client);
  ::GetNodesResponse nodes;
  auto st = (*client)->API().GetNodes(omctl::testing::Call().get(), ::GetNodesRequest{}, &nodes);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // An answer with one node shows that the request got through to the API, beyond the handshake.
  EXPECT_EQ(nodes.nodes_size(), 1);

  // A certificate of another CA is turned away.
  auto stranger_ca = MakeCert("other-ca", {}, nullptr);
  auto stranger = MakeCert("client.x", {"client.x"}, &stranger_ca, true);
  // This client trusts the right CA, so it accepts the server; its own certificate is what differs
  // from the client above.
  auto bad = omctl::NewTLSClient("localhost:" + std::to_string((*listener)->Port()),
                                 {.Cert = stranger.cert, .Key = stranger.key, .CA = ca_.cert});
  // Creating the client succeeds even with the wrong certificate; the refusal shows only when the
  // call is made.
  ASSERT_TRUE(bad);
  EXPECT_FALSE((*bad)->API().GetNodes(omctl::testing::Call().get(), ::GetNodesRequest{}, &nodes).ok());
}

}  // namespace
}  // namespace ombrix::cmd::ombrix::gen

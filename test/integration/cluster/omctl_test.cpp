// The control API of a real controller: every method over its Unix socket answers its result or
// its status and message; `omctl` applies a static and a dynamic configuration (and a changed
// one) that an ingress proxy then serves; the support dump shows no key; `omctl backup` and a
// forced `omctl restore` carry the cluster's records and routes into a fresh cluster, and a
// restore without force into a non-empty one is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <map>

#include "engine/pkg/provider/acme/account.h"
#include "pkg/acme/manager.h"
#include "pkg/cluster/controller/socket.h"
#include "pkg/cluster/store.h"
#include "pkg/omctl/client.h"
#include "platform/gzip/gzip.h"
#include "platform/http/certs_testing.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/support_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

namespace api = platform::orchestration::api;

// One controller and, on demand, one ingress proxy, each in its own directory under `root`.
class OmctlTestCluster {
 public:
  // The one leased address in peer_ serves as the controller's bind and advertise address and as
  // the discovery peer of both processes, so they find each other without further setup.
  explicit OmctlTestCluster(fs::path root)
      : root_(std::move(root)), peer_("127.0.0.1:" + std::to_string(freePort(SOCK_STREAM))) {
    // A directory left by an earlier process with the same pid could still hold tokens/proxy, and
    // StartController would then take the old token for the new controller's.
    fs::remove_all(root_);
    fs::create_directories(root_ / "c1");
  }
  // Kept after a failure, for its logs.
  ~OmctlTestCluster() {
    // Both processes are let go before the directory is removed, because their state, logs and
    // sockets lie in it. The proxy goes first, while its controller is still there.
    proxy_.reset();
    controller_.reset();
    if (!::testing::Test::HasFailure()) fs::remove_all(root_);
  }

  // Nodes, NodeReady and Store() talk to the controller over this socket, while omctl and the gRPC
  // client use APISocket(). A check made through Store() therefore does not depend on the API
  // under test.
  fs::path ControlSocket() const { return root_ / "c1" / "cluster.sock"; }
  fs::path APISocket() const { return root_ / "c1" / "omctl.sock"; }
  const fs::path& Root() const { return root_; }

  // Starts the controller; true once it has published its proxy token and its API answers.
  bool StartController() {
    // The token directory given here is the one StartProxy passes to the proxy, so no token has to
    // go through the test itself.
    controller_ = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{"controller", "--name=c1", "--statedir=" + (root_ / "state").string(),
                                 "--socket=" + ControlSocket().string(), "--bind=" + peer_, "--advertise=" + peer_,
                                 "--jointoken.file.path=" + (root_ / "tokens").string(),
                                 "--discovery.static.peers=" + peer_, "--api.socket=" + APISocket().string(),
                                 "--log.level=debug"},
        root_ / "c1.log");
    // The token file alone is not enough: the node list must also be non-empty, which shows that
    // the controller answers on its cluster socket. StartProxy needs both, so it may run only
    // after this returned true.
    return waitFor([&] { return fs::exists(root_ / "tokens" / "proxy") && !Nodes(ControlSocket()).empty(); }, 40s);
  }

  // Starts the ingress proxy; true once the controller lists it ready.
  bool StartProxy() {
    // It reads its join token from the directory the controller wrote and finds the cluster at
    // peer_. No role is passed, so the proxy runs in its default one.
    proxy_ = std::make_unique<OmbrixProcess>(
        std::vector<std::string>{
            "proxy", "--name=p1", "--statedir=" + (root_ / "proxystate").string(),
            "--jointoken.file.path=" + (root_ / "tokens").string(), "--discovery.static.peers=" + peer_,
            "--distributed.listen=127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)), "--log.level=debug"},
        root_ / "p1.log");
    // The name looked up must stay the one given with --name above, or the wait runs into its 40
    // seconds.
    return waitFor([&] { return NodeReady(ControlSocket(), "p1"); }, 40s);
  }
  // Stops the proxy gracefully, freeing its entry points.
  bool StopProxy() {
    // Without a running proxy there is nothing to stop, which counts as success.
    if (!proxy_) return true;
    proxy_->Kill(SIGTERM);
    // True only if the process ended within 30 seconds of SIGTERM. The result is taken before the
    // reset, which drops the process and with it the log that Logs() would show.
    bool ended = proxy_->Reap(30s).has_value();
    proxy_.reset();
    return ended;
  }

  // Runs `omctl <args> --socket=<this controller's API socket>`; its output and exit status.
  std::pair<std::string, int> Omctl(const std::string& args) const {
    // Each call overwrites this one file, so calls for the same cluster must not overlap.
    const fs::path out = root_ / "omctl.out";
    // The arguments go to a shell unquoted, so paths in them must hold no spaces. Error output is
    // merged into the same file, which lets a caller search one string for success and failure
    // messages alike.
    int status = std::system(
        (std::string(OMCTL_BINARY) + " " + args + " --socket=" + APISocket().string() + " >" + out.string() + " 2>&1")
            .c_str());
    // The raw status of std::system is not the exit code: an exit with 1 typically arrives as 256
    // and is turned back into 1 here. An end other than a normal exit gives -1, so a caller's test
    // for 0 still fails.
    return {readFile(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Each call makes a new store over its own socket object, so a caller gets the records as the
  // controller holds them now and shares no state with an earlier call.
  std::shared_ptr<ombrix::cluster::Store> Store() const {
    return std::make_shared<ombrix::cluster::Store>(
        std::make_shared<ombrix::cluster::controller::Socket>(ControlSocket().string()));
  }

  // Each log is cut to its first 20000 characters to keep failure messages bounded. A process that
  // was never started or was already reset is left out.
  std::string Logs() const {
    std::string out;
    if (controller_) out += "---- controller\n" + controller_->Log().substr(0, 20000);
    if (proxy_) out += "---- proxy\n" + proxy_->Log().substr(0, 20000);
    return out;
  }

 private:
  // Members are initialized in this order, whatever the constructor's list says, and the process
  // pointers stay null until their Start method runs.
  fs::path root_;
  std::string peer_;
  std::unique_ptr<OmbrixProcess> controller_;
  std::unique_ptr<OmbrixProcess> proxy_;
};

// The pid keeps parallel runs apart and the name keeps clusters of one run apart, as in
// /tmp/ombrix-omctl-4242-first.
fs::path OmctlTestRoot(const std::string& name) {
  return fs::path("/tmp") / ("ombrix-omctl-" + std::to_string(::getpid()) + "-" + name);
}

// A case that also checks the response does so inside `call` and reports a mismatch as UNKNOWN
// with the offending content as message. The loop then compares only a status code and a message
// for every case.
struct OmctlMethodCase {
  std::string name;
  std::function<grpc::Status(ombrix::omctl::APIClient&)> call;
  grpc::StatusCode code;
  std::string message;  // the whole message, or its beginning when it ends with "…"
};

// Builds a request inside the call expression. Req must be named by the caller, since it cannot be
// deduced from a lambda passed as std::function; the temporary lives until the synchronous call
// has returned.
template <typename Req>
Req OmctlRequest(const std::function<void(Req&)>& fill) {
  Req r;
  fill(r);
  return r;
}

// A gRPC client context serves one call only and can be neither copied nor moved, hence a new one
// on the heap each time. The deadline turns a hanging method into a failed case after 30 seconds.
std::unique_ptr<grpc::ClientContext> OmctlCall() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// All cases run in table order against one controller, so the order matters: those that expect
// nothing stored come before the one that adds a certificate, and the recovery comes after
// everything else.
TEST(OmctlOverARealController, EveryMethodAnswersItsResultOrItsStatus) {
  OmctlTestCluster c(OmctlTestRoot("methods"));
  ASSERT_TRUE(c.StartController()) << c.Logs();

  // The socket is its owner's alone.
  struct stat info {};
  ASSERT_EQ(::stat(c.APISocket().c_str(), &info), 0);
  // The mask drops the file type bits, which mark a socket here, and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto client = ombrix::omctl::NewUNIXClient(platform::core::Context::Background(), c.APISocket().string());
  ASSERT_TRUE(client) << client.error().What();
  auto nodes = Nodes(c.ControlSocket());
  ASSERT_EQ(nodes.size(), 1u);
  // The cases below compare the listed node with this id and try to remove it.
  const std::string self = nodes.front().id();

  using S = grpc::StatusCode;
  using ombrix::omctl::APIClient;
  using ombrix::omctl::Empty;
  // These nine bytes of plain text are shorter than a single 512-byte tar header, so reading them
  // as an archive must fail.
  const std::string gzipped = "not a tar";
  const OmctlMethodCase cases[] = {
      {"static configuration when none is stored",
       [](APIClient& a) {
         ::GetStaticConfigurationResponse r;
         auto st = a.GetStaticConfiguration(OmctlCall().get(), Empty{}, &r);
         // An OK status with the wrong content becomes UNKNOWN carrying that content, so the
         // loop's failure output shows what was stored.
         return st.ok() && r.config() != "{}" ? grpc::Status(S::UNKNOWN, r.config()) : st;
       },
       S::OK, ""},
      {"dynamic configuration when none is stored",
       [](APIClient& a) {
         ::GetDynamicConfigurationResponse r;
         auto st = a.GetDynamicConfiguration(OmctlCall().get(), Empty{}, &r);
         // With nothing stored the dynamic configuration reads as "null", whereas the static one
         // reads as an empty object.
         return st.ok() && r.config() != "null" ? grpc::Status(S::UNKNOWN, r.config()) : st;
       },
       S::OK, ""},
      {"static configuration that is not JSON",
       [](APIClient& a) {
         Empty out;
         return a.ApplyStatic(OmctlCall().get(), ::ApplyStaticRequest{}, &out);
       },
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: …"},
      {"static configuration the manager refuses",
       [](APIClient& a) {
         Empty out;
         return a.ApplyStatic(
             OmctlCall().get(), OmctlRequest<::ApplyStaticRequest>([](auto& r) {
               r.set_config(R"({"entryPoints":{"a":{"address":"127.0.0.1:1"},"b":{"address":"127.0.0.1:1"}}})");
             }),
             &out);
       },
       S::INTERNAL,
       "unable to apply new configuration: entrypoint \"b\" conflicts with \"a\", using the same address "
       "\"127.0.0.1:1\""},
      {"dynamic configuration that is not JSON",
       [](APIClient& a) {
         Empty out;
         return a.ApplyDynamic(OmctlCall().get(),
                               OmctlRequest<::ApplyDynamicRequest>([](auto& r) { r.set_config("{"); }), &out);
       },
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: …"},
      {"dynamic configuration with TLS certificates",
       [](APIClient& a) {
         Empty out;
         return a.ApplyDynamic(OmctlCall().get(), OmctlRequest<::ApplyDynamicRequest>([](auto& r) {
                                 // It parses as well; the refusal concerns the certificates member
                                 // itself. Certificates go in through AddTLSCertificate, as a
                                 // later case does.
                                 r.set_config(R"({"tls":{"certificates":[{"certFile":"a","keyFile":"b"}]}})");
                               }),
                               &out);
       },
       S::INTERNAL, "unable to apply new configuration: unable to manage TLS certificates using dynamic configuration"},
      {"deleting the dynamic configuration when none is stored",
       [](APIClient& a) {
         Empty out;
         // Deleting what is not there succeeds, unlike the removal of a certificate or record by
         // id further down, which reports INTERNAL.
         return a.DeleteDynamicConfiguration(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
      {"backup of an unknown archive type",
       [](APIClient& a) {
         ::BackupResponse out;
         // The type is matched with its case: "tar" in lower case is accepted as a type by the
         // restore case below, "TAR" is not.
         return a.Backup(OmctlCall().get(), OmctlRequest<::BackupRequest>([](auto& r) { r.set_archive_type("TAR"); }),
                         &out);
       },
       S::INVALID_ARGUMENT, "unsupported archive type: TAR"},
      {"backup as zip",
       [](APIClient& a) {
         ::BackupResponse out;
         auto st = a.Backup(OmctlCall().get(),
                            OmctlRequest<::BackupRequest>([](auto& r) { r.set_archive_type("zip"); }), &out);
         // Zip archives begin with the letters PK, which tells the format without unpacking it.
         return st.ok() && out.archive().substr(0, 2) != "PK" ? grpc::Status(S::UNKNOWN, "not a zip") : st;
       },
       S::OK, ""},
      {"restore without an archive type",
       [](APIClient& a) {
         Empty out;
         return a.Restore(OmctlCall().get(), ::RestoreRequest{}, &out);
       },
       S::INVALID_ARGUMENT, "unsupported archive type: "},
      {"restore of an archive that is none",
       [&](APIClient& a) {
         Empty out;
         // With force set, the error cannot be the refusal to overwrite existing data; it has to
         // come from reading the archive. The node cases that follow still expect the same
         // controller to answer.
         return a.Restore(OmctlCall().get(), OmctlRequest<::RestoreRequest>([&](auto& r) {
                            r.set_archive_type("tar");
                            r.set_archive(gzipped);
                            r.set_force(true);
                          }),
                          &out);
       },
       S::INTERNAL, "unable to restore archive: unable to read backup: …"},
      {"nodes of a role no node has",
       [](APIClient& a) {
         ::GetNodesResponse out;
         // Only the controller runs in this test, so the role filter must give an empty list with
         // an OK status rather than an error.
         auto st = a.GetNodes(OmctlCall().get(),
                              OmctlRequest<::GetNodesRequest>([](auto& r) { r.add_roles("ingress"); }), &out);
         return st.ok() && out.nodes_size() != 0 ? grpc::Status(S::UNKNOWN, "listed a node") : st;
       },
       S::OK, ""},
      {"every node",
       [&](APIClient& a) {
         ::GetNodesResponse out;
         auto st = a.GetNodes(OmctlCall().get(), ::GetNodesRequest{}, &out);
         if (!st.ok()) return st;
         // The only node must be the controller seen over the cluster socket, ready and, being
         // alone, the leader.
         if (out.nodes_size() != 1 || out.nodes(0).id() != self || out.nodes(0).role() != "Controller" ||
             out.nodes(0).status() != "READY" || !out.nodes(0).is_leader()) {
           return grpc::Status(S::UNKNOWN, out.DebugString());
         }
         return st;
       },
       S::OK, ""},
      {"removing a ready node",
       [&](APIClient& a) {
         Empty out;
         // The node is the controller answering this call. The refusal also keeps it in place for
         // the remaining cases.
         return a.RemoveNode(OmctlCall().get(), OmctlRequest<::RemoveNodeRequest>([&](auto& r) { r.set_id(self); }),
                             &out);
       },
       S::INTERNAL, "unable to remove node: unable to remove a ready node"},
      {"ACME certificates when none is stored",
       [](APIClient& a) {
         ::GetACMECertificatesResponse out;
         return a.GetACMECertificates(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
      {"removing an ACME certificate that does not exist",
       [](APIClient& a) {
         Empty out;
         return a.RemoveACMECertificate(OmctlCall().get(), ::RemoveACMECertificateRequest{}, &out);
       },
       S::INTERNAL, "unable to remove ACME certificate: …"},
      {"TLS certificates when none is stored",
       [](APIClient& a) {
         ::GetTLSCertificatesResponse out;
         auto st = a.GetTLSCertificates(OmctlCall().get(), Empty{}, &out);
         // This has to run before the next case, which stores a certificate.
         return st.ok() && out.certificates_size() != 0 ? grpc::Status(S::UNKNOWN, "listed a certificate") : st;
       },
       S::OK, ""},
      {"adding a TLS certificate, then listing it with its domain",
       [](APIClient& a) {
         const auto pem = platform::http::testing::MakeCert("omctl.test", {"DNS:omctl.test"});
         Empty added;
         auto st = a.AddTLSCertificate(OmctlCall().get(), OmctlRequest<::AddTLSCertificateRequest>([&](auto& r) {
                                         r.set_certificate(pem.cert);
                                         r.set_key(pem.key);
                                         r.set_store("default");
                                       }),
                                       &added);
         if (!st.ok()) return st;
         ::GetTLSCertificatesResponse out;
         st = a.GetTLSCertificates(OmctlCall().get(), Empty{}, &out);
         // Exactly one is right because the case before found none. The domain is searched in the
         // whole printed response, so the check does not depend on the field that carries it.
         if (st.ok() && (out.certificates_size() != 1 || out.DebugString().find("omctl.test") == std::string::npos)) {
           return grpc::Status(S::UNKNOWN, out.DebugString());
         }
         return st;
       },
       S::OK, ""},
      {"adding a TLS certificate without its key",
       [](APIClient& a) {
         Empty out;
         // The certificate is not valid PEM either, but the missing key is what gets reported.
         return a.AddTLSCertificate(OmctlCall().get(),
                                    OmctlRequest<::AddTLSCertificateRequest>([](auto& r) { r.set_certificate("c"); }),
                                    &out);
       },
       S::INVALID_ARGUMENT, "invalid arguments: TLS certificate and key must be specified"},
      {"removing a TLS certificate without an id",
       [](APIClient& a) {
         Empty out;
         return a.RemoveTLSCertificate(OmctlCall().get(), ::RemoveTLSCertificateRequest{}, &out);
       },
       S::INVALID_ARGUMENT, "invalid arguments: certificate ID must be specified"},
      {"credentials without a cluster name",
       [](APIClient& a) {
         ::CreateCredentialsResponse out;
         return a.CreateCredentials(OmctlCall().get(), ::CreateCredentialsRequest{}, &out);
       },
       S::INVALID_ARGUMENT, "cluster must be not empty"},
      {"credentials on a controller without a certificate bundle",
       [](APIClient& a) {
         ::CreateCredentialsResponse out;
         // The cluster name gets past the argument check of the case before. StartController
         // passes no certificate bundle, so issuing the credentials is what fails.
         return a.CreateCredentials(
             OmctlCall().get(), OmctlRequest<::CreateCredentialsRequest>([](auto& r) { r.set_cluster("prod"); }), &out);
       },
       S::INTERNAL, "unable to generate credentials: CA must be defined"},
      {"support dump",
       [](APIClient& a) {
         ::SupportDumpResponse out;
         auto st = a.SupportDump(OmctlCall().get(), Empty{}, &out);
         // 1f 8b are the two bytes every gzip stream starts with.
         return st.ok() && out.archive().substr(0, 2) != "\x1f\x8b" ? grpc::Status(S::UNKNOWN, "not gzip") : st;
       },
       S::OK, ""},
      {"support configuration records",
       [](APIClient& a) {
         ::SupportConfigsResponse out;
         return a.SupportConfigs(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
      {"support services",
       [](APIClient& a) {
         ::SupportServicesResponse out;
         return a.SupportServices(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
      {"support tasks",
       [](APIClient& a) {
         ::SupportTasksResponse out;
         return a.SupportTasks(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
      {"removing a configuration record that does not exist",
       [](APIClient& a) {
         Empty out;
         return a.SupportRemoveConfig(
             OmctlCall().get(), OmctlRequest<::SupportRemoveConfigRequest>([](auto& r) { r.set_id("nope"); }), &out);
       },
       S::INTERNAL, "unable to remove config: …"},
      // Last: the controller restarts from its saved state (it has an unlock key) and answers
      // again once its node is ready.
      {"recovery of the controller",
       [](APIClient& a) {
         Empty out;
         return a.Recover(OmctlCall().get(), Empty{}, &out);
       },
       S::OK, ""},
  };
  // The checks are non-fatal, so one failing case does not hide the later ones, and the trace adds
  // the case's name to each failure.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.call((*client)->API());
    EXPECT_EQ(st.error_code(), tc.code) << st.error_message();
    const std::string_view ellipsis = "…";
    if (tc.message.ends_with(ellipsis)) {
      // The ellipsis is three bytes in UTF-8, so its size is subtracted rather than 1: of the 28
      // bytes of "unable to remove config: …" the first 25 are compared.
      EXPECT_TRUE(st.error_message().starts_with(tc.message.substr(0, tc.message.size() - ellipsis.size())))
          << st.error_message();
    } else {
      // Cases that expect OK have an empty message, so a successful call must carry no text
      // either.
      EXPECT_EQ(st.error_message(), tc.message);
    }
  }
}

// The records a backup holds, by kind (the name without its creation suffix), with their data.
std::multimap<std::string, std::string> OmctlBackedUpRecords(ombrix::cluster::Store& store) {
  auto records = store.GetConfigs(platform::core::Context::Background(), {});
  // A multimap keeps records of the same kind side by side, so a duplicate shows up in count()
  // instead of being swallowed. Comparing two results also compares the data.
  std::multimap<std::string, std::string> out;
  // A failed read gives an empty result, which the callers' counts and comparisons then report.
  if (!records) return out;
  for (const auto& r : *records) {
    std::string name = r.spec().annotations().name();
    for (const char* kind : {"dynamic-config", "acme-certificate-config"}) {
      // The creation suffix would make equal records of two clusters look different. An account
      // record keeps its full name, as in acme-account-config-le, where the ending is the
      // resolver's name.
      if (name.starts_with(kind)) name = kind;
    }
    // Records with other names are left out, so comparisons cover just these kinds.
    if (name == "static-config" || name == "dynamic-config" || name.starts_with("acme-")) {
      out.emplace(name, r.spec().data());
    }
  }
  return out;
}

// The Host header is the one the router's rule matches, and the upstream's body ends with the
// semicolon that ends the reading. A failed send gives an empty string, so callers can poll until
// the route is up.
std::string OmctlGet(uint16_t port) {
  platform::http::testing::RawClient client(port);
  if (!client.Send("GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n")) return "";
  return client.ReadUntil(";");
}

// The first cluster gets its configurations, certificate and account, is dumped and backed up, and
// then gives up its proxy. The second is restored from that file and must serve the same port with
// the same records.
TEST(OmctlOverARealController, AppliedConfigurationsAreServedAndABackupRestoresIntoAFreshCluster) {
  platform::http::testing::Nginx upstream(R"(location / { return 200 "upstream=one;"; })");
  platform::http::testing::Nginx changed(R"(location / { return 200 "upstream=two;"; })");
  ASSERT_TRUE(upstream.Running() && changed.Running()) << upstream.ErrorLog() << changed.ErrorLog();

  OmctlTestCluster first(OmctlTestRoot("first"));
  ASSERT_TRUE(first.StartController()) << first.Logs();
  ASSERT_TRUE(first.StartProxy()) << first.Logs();

  // The configurations as an operator writes them: YAML files, applied with omctl.
  const uint16_t web = freePort(SOCK_STREAM);
  const fs::path staticFile = first.Root() / "static.yaml";
  // The entry point's name is what the router in the dynamic file refers to, and its port is the
  // one OmctlGet calls in both clusters.
  writeFile(staticFile, "entryPoints:\n  web:\n    address: \"127.0.0.1:" + std::to_string(web) + "\"\n");
  const fs::path dynamicFile = first.Root() / "dynamic.yaml";
  auto writeDynamic = [&](const std::string& url) {
    writeFile(dynamicFile,
              "http:\n  routers:\n    app:\n      entryPoints: [web]\n      rule: \"Host(`app.localhost`)\"\n"
              "      service: app\n  services:\n    app:\n      loadBalancer:\n        servers:\n"
              "          - url: \"" +
                  url + "\"\n");
  };
  writeDynamic(upstream.URL());
  // The static configuration goes first, so that the entry point exists by the time the router
  // names it.
  auto applied = first.Omctl("apply static --file=" + staticFile.string());
  ASSERT_EQ(applied.second, 0) << applied.first;
  applied = first.Omctl("apply dynamic --file=" + dynamicFile.string());
  ASSERT_EQ(applied.second, 0) << applied.first;
  EXPECT_NE(applied.first.find("Dynamic configuration applied"), std::string::npos) << applied.first;
  // A successful apply only means the configuration was accepted; the proxy takes it up later,
  // hence the polling.
  ASSERT_TRUE(waitFor([&] { return OmctlGet(web).find("upstream=one;") != std::string::npos; }, 60s)) << first.Logs();

  // A changed dynamic configuration, applied again, replaces the routes the proxy serves.
  writeDynamic(changed.URL());
  applied = first.Omctl("apply dynamic --file=" + dynamicFile.string());
  ASSERT_EQ(applied.second, 0) << applied.first;
  ASSERT_TRUE(waitFor([&] { return OmctlGet(web).find("upstream=two;") != std::string::npos; }, 60s)) << first.Logs();

  // An ACME account and certificate stored by the ACME store, so that the backup holds them.
  {
    // Held in a local of this block, so that the store outlives the manager built on it.
    auto store = first.Store();
    ombrix::acme::Manager acme(engine::log::Logger::New({.level = engine::log::Level::kWarn, .sink = nullptr}),
                               std::make_shared<ombrix::acme::ClusterStore>(*store), nullptr);
    const auto ctx = platform::core::Context::Background();
    auto leaf = platform::http::testing::MakeCert("app.localhost", {"DNS:app.localhost"});
    // The certificate is made locally and no ACME server is started; the record only has to look
    // like one issued by the resolver "le".
    ombrix::acme::Certificate cert{.ResolverName = "le",
                                   .Domain = {.Main = "app.localhost", .SANs = {}},
                                   .Content = leaf.cert,
                                   .Key = leaf.key,
                                   .Store = "default",
                                   .CAServer = "https://127.0.0.1:14000/dir"};
    ASSERT_TRUE(acme.AddCertificate(ctx, cert));
    // The short readable key makes its encoded form easy to search for in the dump below.
    engine::provider::acme::Account account{.Email = "ops@example.com", .PrivateKey = "account-key", .KeyType = "4096"};
    ASSERT_TRUE(acme.AddAccount(ctx, "le", account));
  }
  // The support dump lists the records but shows no private key.
  {
    const fs::path dump = first.Root() / "support.tar.gz";
    auto dumped = first.Omctl("support dump --file=" + dump.string());
    ASSERT_EQ(dumped.second, 0) << dumped.first;
    // The search needs the decompressed bytes: inside the gzip stream no plain text would be
    // found. The tar is searched as one string, without unpacking its entries.
    auto tar = platform::gzip::Decompress(readFile(dump));
    ASSERT_TRUE(tar) << tar.error().What();
    // This shows that the dump does cover the certificate, without which the two absences below
    // would prove nothing.
    EXPECT_NE(tar->find("domain: app.localhost"), std::string::npos) << "the ACME certificate is listed";
    EXPECT_EQ(tar->find("PRIVATE KEY"), std::string::npos);
    // The string is the base64 form of "account-key", the key given to the account above.
    EXPECT_EQ(tar->find("YWNjb3VudC1rZXk="), std::string::npos) << "the ACME account key, as stored";
  }
  auto listed = first.Omctl("get acme");
  ASSERT_EQ(listed.second, 0) << listed.first;
  EXPECT_NE(listed.first.find("app.localhost"), std::string::npos) << listed.first;

  const fs::path backup = first.Root() / "cluster.tar";
  auto backedUp = first.Omctl("backup --file=" + backup.string());
  ASSERT_EQ(backedUp.second, 0) << backedUp.first;
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a backup holds secrets";
  const auto records = OmctlBackedUpRecords(*first.Store());
  EXPECT_EQ(records.count("static-config"), 1u);
  // One and not two, although the dynamic configuration was applied twice: the second replaced the
  // first.
  EXPECT_EQ(records.count("dynamic-config"), 1u);
  EXPECT_EQ(records.count("acme-certificate-config"), 1u);
  EXPECT_EQ(records.count("acme-account-config-le"), 1u);

  // The first cluster holds records: a restore without force is refused and changes nothing.
  auto refused = first.Omctl("restore --file=" + backup.string());
  EXPECT_NE(refused.second, 0);
  EXPECT_NE(refused.first.find(
                "data has been found in the cluster, use the --force option to remove it and proceed with the restore"),
            std::string::npos)
      << refused.first;
  // The whole map is compared, so data that changed counts as much as a record that is missing.
  EXPECT_EQ(OmctlBackedUpRecords(*first.Store()), records);
  // Taken while the first cluster still runs, as the reference for the restored one.
  const std::string staticShown = first.Omctl("get static").first;
  const std::string dynamicShown = first.Omctl("get dynamic").first;
  // Both clusters use the same entry point port. Were this proxy still running, the second could
  // not bind it, and the last check could be answered by the wrong proxy.
  ASSERT_TRUE(first.StopProxy()) << first.Logs();

  // A fresh cluster restored from the backup holds the same records and serves the same route.
  OmctlTestCluster second(OmctlTestRoot("second"));
  ASSERT_TRUE(second.StartController()) << second.Logs();
  // The proxy joins before the restore, so it has to take up the restored configuration while
  // running.
  ASSERT_TRUE(second.StartProxy()) << second.Logs();
  auto restored = second.Omctl("restore --force --file=" + backup.string());
  ASSERT_EQ(restored.second, 0) << restored.first << second.Logs();
  // The static configuration is restored over the restore defaults, which fill the members the
  // applied one left out; every other record comes back byte for byte.
  auto restoredRecords = OmctlBackedUpRecords(*second.Store());
  // The map is taken by value, so the erase works on a copy and the originals keep their static
  // record.
  auto withoutStatic = [](std::multimap<std::string, std::string> m) {
    m.erase("static-config");
    return m;
  };
  EXPECT_EQ(withoutStatic(restoredRecords), withoutStatic(records));
  // omctl's error output is in the same string, so parsing succeeds only if the command printed
  // nothing but the JSON.
  auto restoredStatic = boost::json::parse(second.Omctl("get static").first);
  auto appliedStatic = boost::json::parse(staticShown);
  EXPECT_EQ(restoredStatic.at("entryPoints"), appliedStatic.at("entryPoints"));
  // The applied file set nothing but entry points, so this 200 comes from the restore defaults.
  EXPECT_EQ(restoredStatic.at_pointer("/serversTransport/maxIdleConnsPerHost"), 200);
  EXPECT_EQ(second.Omctl("get dynamic").first, dynamicShown);
  // The upstream `changed` is still running and the first proxy is gone, so this answer can only
  // have come through the second cluster.
  EXPECT_TRUE(waitFor([&] { return OmctlGet(web).find("upstream=two;") != std::string::npos; }, 60s)) << second.Logs();
}

}  // namespace
}  // namespace integration

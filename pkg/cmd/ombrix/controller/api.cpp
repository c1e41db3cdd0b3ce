/*
 * Starts the control API's two gRPC listeners and reports through a shared ErrCond when one of
 * them stops serving. Both start functions prepare their endpoint, configure a builder through
 * CommonSettings, build the server, wrap it in an APIServer and then call Serve, which parks a
 * thread on it. The Unix listener relies on file permissions, while the TCP listener takes its CA
 * and key pair from the bundle. The service and the ErrCond are borrowed, so both must outlive the
 * APIServer objects started with them.
 */
#include "pkg/cmd/ombrix/controller/api.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/archive/archive.h"
#include "pkg/cluster/dial.h"
#include "pkg/cluster/node.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/omctl/server.h"
#include "pkg/tlsutil/tlsutil.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;

OMBRIX_DESCRIBE(APIConfig, "controller.APIConfig",
                .Field<&APIConfig::Socket>("Socket",
                                           {.key = "socket", .description = "Socket to listen on for the API"})
                    .Field<&APIConfig::Addr>("Addr", {.key = "addr", .description = "Address to listen on for the API"})
                    .Field<&APIConfig::Bundle>("Bundle", {.key = "bundle", .description = "API certificate bundle"}))

namespace {

// The largest message either listener sends or receives.
constexpr int kMaxMessageSize = INT_MAX;

using internal::Wrap;

// Has to run before BuildAndStart, as a builder's settings do not reach a server that is already
// built.
void CommonSettings(grpc::ServerBuilder& builder, grpc::Service& api) {
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // gRPC shares ports by default; a taken address must fail instead of splitting its calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&api);
}

// Creates the missing directories of `dir` for its owner only (0700: a directory needs its
// execute bit to be entered).
Status MakeSocketDir(const std::filesystem::path& dir) {
  // A relative socket such as "omctl.sock" has an empty parent path, so there is nothing to make.
  // An absolute path ends the recursion at its first existing directory, at the latest "/".
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // mkdir makes one level at a time, so parents come first: with just "/run" present, "/run/a/b"
  // needs "/run/a" made before it.
  if (auto st = MakeSocketDir(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, because the is_directory call below may overwrite errno.
  int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};  // made meanwhile
  // EEXIST at this point means something other than a directory holds the name, which ENOTDIR
  // describes better than "File exists".
  return Failf("mkdir {}: {}", dir.string(), std::strerror(err == EEXIST ? ENOTDIR : err));
}

// gRPC wants a host: an address without one listens on every interface.
std::string ListenTarget(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "[::]" + addr;
  return addr;
}

// Adapts a node to the interface the API server calls, and shares ownership so the node lives as
// long as the recoverer does.
class NodeRecovererImpl final : public omctl::Recoverer {
 public:
  explicit NodeRecovererImpl(std::shared_ptr<cluster::Node> node) : node_(std::move(node)) {}
  Status Recover() override { return node_->Recover(); }

 private:
  std::shared_ptr<cluster::Node> node_;
};

}  // namespace

std::shared_ptr<omctl::Recoverer> NodeRecoverer(std::shared_ptr<cluster::Node> node) {
  return std::make_shared<NodeRecovererImpl>(std::move(node));
}

Status APIConfig::Validate() const {
  if (Addr.empty()) return Failf("API addr is required");
  if (Socket.empty()) return Failf("API socket is required");
  return {};
}

// Reads the entries in table order and stops at the first failure, so a bundle lacking two entries
// names just the earlier one. The contents are not parsed here; startNetServer finds bad PEM when
// it hands them on.
Result<bundle> loadBundle(const APIConfig& cfg) {
  auto data = cfg.Bundle.Read();
  if (!data) return Wrap("unable to read the API certificate bundle", data.error());
  auto reader = archive::NewReader(std::move(*data), "zip");
  if (!reader) return Wrap("certificate bundle is not a valid zip file", reader.error());
  bundle out;
  const std::tuple<std::string_view, std::string*, std::string_view> entries[] = {
      {"ca.crt", &out.CACert, "unable to read ca.cert from bundle"},
      {"ca.key", &out.CAKey, "unable to read ca.key from bundle"},
      {"srv.crt", &out.SrvCert, "unable to read srv.crt from bundle"},
      {"srv.key", &out.SrvKey, "unable to read srv.key from bundle"},
  };
  for (const auto& [name, field, message] : entries) {
    auto content = (*reader)->ReadFile(name);
    if (!content) {
      (void)(*reader)->Close();
      return Wrap(message, content.error());
    }
    *field = std::move(*content);
  }
  (void)(*reader)->Close();
  return out;
}

void ErrCond::Signal(Status outcome) {
  {
    std::lock_guard lock(mu_);
    // Tests whether an outcome is stored, not whether it is an error, so a successful Status also
    // counts as the first signal.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

Status ErrCond::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a signal sent before the wait began as well as spurious wakeups.
  cv_.wait(lock, [&] { return outcome_.has_value(); });
  // Returns a copy and leaves the outcome stored, so later Wait and Peek calls see the same one.
  return *outcome_;
}

std::optional<Status> ErrCond::Peek() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

APIServer::APIServer(std::unique_ptr<grpc::Server> server, std::shared_ptr<void> keep)
    : server_(std::move(server)), keep_(std::move(keep)) {}

// Stopping first makes the serving thread's Wait return; joining before that would block. The join
// also keeps the thread from using this object or the ErrCond after destruction.
APIServer::~APIServer() {
  Stop();
  if (serving_.joinable()) serving_.join();
}

void APIServer::GracefulStop() { server_->Shutdown(); }

void APIServer::Stop() { server_->Shutdown(std::chrono::system_clock::now()); }

// Call it once per object: assigning to a thread that is still joinable terminates the process.
// The thread captures `this` and a reference to `cond`.
void APIServer::Serve(ErrCond& cond, std::string what) {
  serving_ = std::thread([this, &cond, what = std::move(what)] {
    server_->Wait();
    // gRPC serves until it is shut down; the stop is the end of serving.
    cond.Signal(Failf("{}: server stopped", what));
  });
}

Result<std::unique_ptr<APIServer>> startUnixServer(const APIConfig& cfg, grpc::Service& api, ErrCond& cond) {
  std::filesystem::path path(cfg.Socket);
  if (auto st = MakeSocketDir(path.parent_path()); !st) {
    return Wrap("unable to create socket directory", st.error());
  }
  // A stale socket file is replaced; a live one belongs to another controller's API.
  if (cluster::UnixSocketInUse(cfg.Socket)) {
    return Wrap("unable to create API socket", Error(fmt::format("another node is using socket {}", cfg.Socket)));
  }
  std::error_code ec;
  // The error is ignored because a missing file is the normal case; a path that stays blocked
  // makes the bind below fail.
  std::filesystem::remove(path, ec);

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + cfg.Socket, grpc::InsecureServerCredentials());
  CommonSettings(builder, api);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Wrap("unable to create API socket", Error("listen unix " + cfg.Socket + ": failed"));
  // The socket is the API's only guard: its owner alone may connect.
  if (::chmod(cfg.Socket.c_str(), 0600) != 0) {
    // The cause is built before the shutdown, which could change errno.
    Error cause(fmt::format("chmod {}: {}", cfg.Socket, std::strerror(errno)));
    server->Shutdown(std::chrono::system_clock::now());
    return Wrap("unable to create API socket", cause);
  }
  auto out = std::make_unique<APIServer>(std::move(server), nullptr);
  out->Serve(cond, "unable to serve UNIX API");
  return out;
}

Result<std::unique_ptr<APIServer>> startNetServer(const APIConfig& cfg, grpc::Service& api, ErrCond& cond,
                                                  tlsutil::CertGenerator& generator) {
  auto b = loadBundle(cfg);
  if (!b) return Wrap("unable to load bundle", b.error());
  // From here on the generator signs with the bundle's CA, so the credentials it issues verify
  // against this listener's root.
  if (auto st = generator.SetCA(b->CACert, b->CAKey); !st) {
    return Wrap("unable to update CA", st.error());
  }
  auto tls = tlsutil::NewConfigurator({.Cert = b->SrvCert, .Key = b->SrvKey, .CACerts = {b->CACert}});
  if (!tls) return Wrap("unable to create TLS configurator", tls.error());

  // Every client must present a certificate that verifies against the bundle's CA.
  tlsutil::Config current = (*tls)->Current();
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  for (const auto& ca : current.CACerts) options.pem_root_certs += ca;
  options.pem_key_cert_pairs.push_back({current.Key, current.Cert});

  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC writes the bound port here: the chosen one when the address asks for port 0, and 0 when
  // the bind failed.
  builder.AddListeningPort(ListenTarget(cfg.Addr), grpc::SslServerCredentials(options), &port);
  CommonSettings(builder, api);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    return Failure(Wrapf(Error("bind failed"), "unable to listen on {:?}: bind failed", cfg.Addr));
  }
  // The configurator is handed over as `keep`, so it lives as long as the server.
  auto out = std::make_unique<APIServer>(std::move(server), *tls);
  out->port_ = port;
  out->Serve(cond, "unable to serve TCP API");
  return out;
}

}  // namespace ombrix::cmd::ombrix::controller

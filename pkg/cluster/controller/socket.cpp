/*
 * Connects to the local control socket and makes the control and CA clients that run over one gRPC
 * channel. Socket::Control and Socket::CA both pass through connect, which dials under the
 * exclusive lock until it succeeds or gives up, and then copy the stored client under the shared
 * lock. NewClients dials once for its caller and keeps nothing. TokenSource makes its calls on
 * clients it is given and turns gRPC statuses into results.
 */
#include "pkg/cluster/controller/socket.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "pkg/cluster/rpc.h"

namespace ombrix::cluster::controller {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Status;

// The first default path that exists.
Result<std::string> FindSocket() {
  // With an error code, exists does not throw: a path that cannot be examined counts as absent and
  // the search moves on.
  std::error_code ec;
  for (const auto& p : kDefaultSocketPaths) {
    if (std::filesystem::exists(p, ec)) return p;
  }
  return Failf("unable to find a valid socket");
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> DialInsecureTLS(const Context&, const std::string& target,
                                                       const grpc::ChannelArguments& args) {
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  auto channel = grpc::CreateCustomChannel(target, grpc::experimental::TlsCredentials(o), args);
  if (!channel) return Failf("unable to dial {}", target);
  return channel;
}

std::string Socket::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

Status Socket::connect(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (connected_) return platform::core::Ok();
  }
  // A shared_mutex cannot be upgraded, so the shared lock is dropped first. Another task may
  // connect in between, which is why the loop checks connected_ again. The exclusive lock is then
  // held through the dials and the waits, so one task retries while the others, callers of Path
  // included, wait for it.
  std::unique_lock lock(mu_);
  for (;;) {
    if (connected_) return platform::core::Ok();
    Status attempt = [&]() -> Status {
      if (path_.empty()) {
        auto found = FindSocket();
        if (!found) return Failure(found.error());
        // A path once found is kept, so a retry after a failed dial uses it again instead of
        // searching.
        path_ = *found;
      }
      grpc::ChannelArguments args;
      // Lifts gRPC's default limit of 4 MB on a received message.
      args.SetMaxReceiveMessageSize(INT_MAX);
      auto channel = DialFunc_(ctx, "unix:" + path_, args);
      if (!channel) return Failure(channel.error());
      control_ = api::Control::NewStub(*channel);
      ca_ = api::CA::NewStub(*channel);
      // Set only after both clients exist and never cleared: if the connection drops later, the
      // channel reconnects by itself.
      connected_ = true;
      return platform::core::Ok();
    }();
    if (attempt) return attempt;
    // Retry in a second, unless the context ends before that.
    auto deadline = ctx.Deadline();
    // Returns the attempt's own error when no full second is left, so the caller learns the cause
    // and not just that time ran out. With 1500 ms, the first attempt fails at 0, the second at
    // about 1000 ms, and the 500 ms left end the loop.
    if (ctx.Done() || (deadline && *deadline < Context::Clock::now() + std::chrono::seconds(1))) return attempt;
    if (ctx.WaitFor(std::chrono::seconds(1))) return Failure(*ctx.Err());
  }
}

Result<std::shared_ptr<api::Control::StubInterface>> Socket::Control(const Context& ctx) {
  if (auto st = connect(ctx); !st) return Failure(st.error());
  std::shared_lock lock(mu_);
  return control_;
}

Result<std::shared_ptr<api::CA::StubInterface>> Socket::CA(const Context& ctx) {
  if (auto st = connect(ctx); !st) return Failure(st.error());
  std::shared_lock lock(mu_);
  return ca_;
}

Result<Clients> NewClients(const Context& ctx, const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    auto found = FindSocket();
    if (!found) return Failure(found.error());
    p = *found;
  }
  auto channel = DialInsecureTLS(ctx, "unix:" + p, grpc::ChannelArguments());
  if (!channel) return Failf("unable to connect to the control API socket: {}", channel.error().What());
  // Both stubs hold the same channel, which lives as long as either of them.
  return Clients{api::Control::NewStub(*channel), api::CA::NewStub(*channel)};
}

Result<api::ListClustersResponse> TokenSource::ListClusters(const Context& ctx, const api::ListClustersRequest& req) {
  api::ListClustersResponse resp;
  Rpc call(ctx);
  if (auto st = control_->ListClusters(call.Get(), req, &resp); !st.ok()) return Failure(RpcError(st));
  return resp;
}

Result<api::GetUnlockKeyResponse> TokenSource::GetUnlockKey(const Context& ctx, const api::GetUnlockKeyRequest& req) {
  api::GetUnlockKeyResponse resp;
  Rpc call(ctx);
  if (auto st = ca_->GetUnlockKey(call.Get(), req, &resp); !st.ok()) return Failure(RpcError(st));
  return resp;
}

}  // namespace ombrix::cluster::controller

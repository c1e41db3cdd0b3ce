// The client of a controller's local control socket, shared by everything in the process: it
// connects on first use (under its lock, retrying every second until a socket path is found
// and dialled or the context ends) and then hands out the control and CA clients of its one
// connection for the life of the process.
//
//   auto socket = std::make_shared<Socket>("");     // "" looks up the default paths
//   cluster::Store store(socket);
//   auto ca = socket->CA(ctx);
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/cluster/control.h"
#include "pkg/cluster/store.h"
#include "pkg/cluster/token/token.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/control.grpc.pb.h"

namespace ombrix::cluster::controller {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;

// Tried in this order when no socket path is given.
inline const std::vector<std::string> kDefaultSocketPaths = {"/var/run/ombrix/cluster.sock", "/socket/cluster.sock"};

// Dials a gRPC target ("unix:/path") without blocking: the channel connects on first use.
using DialFunc = std::function<Result<std::shared_ptr<grpc::Channel>>(const Context& ctx, const std::string& target,
                                                                      const grpc::ChannelArguments& args)>;

// The dial of the control socket: TLS that does not verify the server (the socket's file mode
// is what guards it).
Result<std::shared_ptr<grpc::Channel>> DialInsecureTLS(const Context& ctx, const std::string& target,
                                                       const grpc::ChannelArguments& args);

class Socket final : public ControlDelegate {
 public:
  explicit Socket(std::string path, DialFunc dial = DialInsecureTLS)
      : path_(std::move(path)), DialFunc_(std::move(dial)) {}

  Result<std::shared_ptr<api::Control::StubInterface>> Control(const Context& ctx) override;
  Result<std::shared_ptr<api::CA::StubInterface>> CA(const Context& ctx);

  // The path in use: the given one, or the default found by the first connection.
  std::string Path() const;

 private:
  platform::core::Status connect(const Context& ctx);

  std::string path_;
  mutable std::shared_mutex mu_;
  bool connected_ = false;
  std::shared_ptr<api::Control::StubInterface> control_;
  std::shared_ptr<api::CA::StubInterface> ca_;
  DialFunc DialFunc_;
};

struct Clients {
  std::shared_ptr<api::Control::StubInterface> Control;
  std::shared_ptr<api::CA::StubInterface> CA;
};

// One connection of its own, dialled once (no retry); an empty path looks up the defaults.
Result<Clients> NewClients(const Context& ctx, const std::string& path);

// The two calls of token::Fetch over these clients.
class TokenSource final : public token::ClusterLister, public token::UnlockKeyGetter {
 public:
  TokenSource(std::shared_ptr<api::Control::StubInterface> control, std::shared_ptr<api::CA::StubInterface> ca)
      : control_(std::move(control)), ca_(std::move(ca)) {}
  Result<api::ListClustersResponse> ListClusters(const Context& ctx, const api::ListClustersRequest& req) override;
  Result<api::GetUnlockKeyResponse> GetUnlockKey(const Context& ctx, const api::GetUnlockKeyRequest& req) override;

 private:
  std::shared_ptr<api::Control::StubInterface> control_;
  std::shared_ptr<api::CA::StubInterface> ca_;
};

}  // namespace ombrix::cluster::controller

// The client of a controller's control API over its local Unix socket, for the commands that
// run on the controller's host (recover, generate credentials).
//
//   auto client = omctl::NewUNIXClient(ctx, "");   // "" finds the default socket
//   if (!client) return Failure(client.error());
//   auto st = (*client)->Recover(ctx);
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/omctl/api.grpc.pb.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::omctl {

// Tried in this order when no socket path is given.
inline const std::vector<std::string> kDefaultSocketPaths = {"/var/run/ombrix/omctl.sock",
                                                             "/socket/omctl.sock"};

// The largest message sent or received, either way: 2^31-1 bytes.
inline constexpr int kMaxMessageSize = 2147483647;

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(::API::NewStub(channel_)) {}

  // The generated stub, for every method of the API.
  ::API::StubInterface& API() { return *stub_; }

  // Asks the controller to restart its node as a new cluster from its saved state; a failure
  // reads "rpc error: code = Internal desc = ..." and keeps the status code.
  platform::core::Status Recover(const platform::core::Context& ctx);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::API::StubInterface> stub_;
};

// Dials the socket (made absolute) without waiting for the connection: a controller that does
// not listen shows up as the failure of the first call.
platform::core::Result<std::shared_ptr<Client>> NewUNIXClient(const platform::core::Context& ctx,
                                                              std::string socket_path);

}  // namespace ombrix::omctl

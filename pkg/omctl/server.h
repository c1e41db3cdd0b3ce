// The control API service "API" as far as a controller serves it today: Recover restarts the
// controller's node as a new one-controller cluster from its own state; every other method
// answers UNIMPLEMENTED until its delegate exists.
//
//   omctl::Server api(node);                 // node: a Recoverer
//   builder.RegisterService(&api);
//
// Calls may arrive on any gRPC thread; the delegates bear concurrent calls.
#pragma once

#include <memory>

#include "pkg/omctl/api.grpc.pb.h"
#include "platform/core/result.h"

namespace ombrix::omctl {

// Restarts the node from its saved state; returns once it is ready again.
class Recoverer {
 public:
  virtual ~Recoverer() = default;
  virtual platform::core::Status Recover() = 0;
};

class Server final : public ::API::Service {
 public:
  explicit Server(std::shared_ptr<Recoverer> recoverer) : recoverer_(std::move(recoverer)) {}

  grpc::Status Recover(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                       google::protobuf::Empty* resp) override;

 private:
  std::shared_ptr<Recoverer> recoverer_;
};

}  // namespace ombrix::omctl

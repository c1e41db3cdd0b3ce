// Calls of the orchestration layer's gRPC clients under a Context: the call's deadline is the
// context's, cancelling the context cancels the call, and a failed call becomes an Error that
// reads like "rpc error: code = NotFound desc = config x not found" and keeps the status code.
//
//   Rpc call(ctx);
//   grpc::Status st = stub.GetConfig(call.Get(), req, &resp);
//   if (!st.ok()) return Failure(Error::Wrap("unable to get config", RpcError(st)));
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace ombrix::cluster {

class Rpc {
 public:
  explicit Rpc(const platform::core::Context& ctx);
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;
  grpc::ClientContext* Get() { return &client_; }

 private:
  grpc::ClientContext client_;
  platform::core::CancelRegistration cancel_;
};

platform::core::Error RpcError(const grpc::Status& status);

}  // namespace ombrix::cluster

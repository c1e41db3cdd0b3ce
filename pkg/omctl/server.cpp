#include "pkg/omctl/server.h"

#include <fmt/format.h>

namespace ombrix::omctl {

grpc::Status Server::Recover(grpc::ServerContext*, const google::protobuf::Empty*,
                             google::protobuf::Empty*) {
  if (!recoverer_) return {grpc::StatusCode::UNIMPLEMENTED, "recovery is not available"};
  // No call context reaches the recovery: once started it runs to its end.
  if (auto st = recoverer_->Recover(); !st) {
    return {grpc::StatusCode::INTERNAL,
            fmt::format("unable to recover node: {}", st.error().What())};
  }
  return grpc::Status::OK;
}

}  // namespace ombrix::omctl

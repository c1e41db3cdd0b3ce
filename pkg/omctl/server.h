// The controller's control API: each operation reads its request, calls one delegate, converts
// its records into the response and turns failures into status errors (InvalidArgument for a
// request refused as sent, FailedPrecondition for a restore into a non-empty cluster, Internal
// for a failing delegate, Unavailable when the controller has no such delegate).
//
//   omctl::Server api(std::move(delegates));
//   builder.RegisterService(&api);
//
// The Server keeps no state of its own; calls from both API listeners run at once.
#pragma once

#include <memory>

#include "pkg/omctl/delegates.h"
#include "pkg/omctl/service.h"

namespace ombrix::omctl {

class Server final : public APIServer {
 public:
  explicit Server(Delegates delegates) : d_(std::move(delegates)) {}
  explicit Server(std::shared_ptr<Recoverer> recoverer) { d_.recoverer = std::move(recoverer); }

#define OMBRIX_API_SERVER_OVERRIDE(name, Req, Resp) \
  grpc::Status name(grpc::ServerContext* ctx, const Req* req, Resp* resp) override;
  OMBRIX_API_METHODS(OMBRIX_API_SERVER_OVERRIDE)
#undef OMBRIX_API_SERVER_OVERRIDE

 private:
  grpc::Status applyStatic(grpc::ServerContext* ctx, const std::string& config);

  Delegates d_;
};

// RFC 3339 to the second in the given zone offset ("Z" for none).
std::string FormatRFC3339(std::chrono::sys_seconds t, std::chrono::minutes offset);

}  // namespace ombrix::omctl

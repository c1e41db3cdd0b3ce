/*
 * Implements both ends of the control API from the single OMBRIX_API_METHODS table, expanded once
 * per purpose: path constants, client method descriptors, client calls, server registrations and
 * default server operations. A client call goes out as a blocking unary call on the shared channel
 * under its path; on the server the handler registered for that path calls the virtual operation
 * of the same name. Because both sides use the same constants, a method added to the table appears
 * on both with matching paths.
 */
#include "pkg/omctl/service.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

namespace ombrix::omctl {

namespace {

// Paths live for the process: gRPC keeps the pointers.
#define OMBRIX_API_PATH(name, Req, Resp) constexpr const char* k##name##Path = "/API/" #name;
// The row GetNodes, for example, yields kGetNodesPath = "/API/GetNodes".
OMBRIX_API_METHODS(OMBRIX_API_PATH)
#undef OMBRIX_API_PATH

class aPIClient final : public APIClient {
 public:
  explicit aPIClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : cc_(std::move(channel))
#define OMBRIX_API_INIT(name, Req, Resp) , name##_(k##name##Path, grpc::internal::RpcMethod::NORMAL_RPC, cc_)
            OMBRIX_API_METHODS(OMBRIX_API_INIT)
#undef OMBRIX_API_INIT
  {
  }

// MessageLite is the base type named for both directions, so one body serves each request and
// response pair. The call blocks the calling thread until the status arrives.
#define OMBRIX_API_CALL(name, Req, Resp)                                                                           \
  grpc::Status name(grpc::ClientContext* ctx, const Req& req, Resp* resp) override {                               \
    return grpc::internal::BlockingUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>( \
        cc_.get(), name##_, ctx, req, resp);                                                                       \
  }
  OMBRIX_API_METHODS(OMBRIX_API_CALL)
#undef OMBRIX_API_CALL

 private:
  // Must stay declared before the RpcMethod members: members are initialised in declaration order,
  // and each descriptor's initialiser reads cc_. The constructor's parameter has already been
  // moved from by then.
  std::shared_ptr<grpc::ChannelInterface> cc_;
#define OMBRIX_API_MEMBER(name, Req, Resp) grpc::internal::RpcMethod name##_;
  OMBRIX_API_METHODS(OMBRIX_API_MEMBER)
#undef OMBRIX_API_MEMBER
};

}  // namespace

APIServer::APIServer() {
  // gRPC's Service owns the method entries and their handlers.
#define OMBRIX_API_REGISTER(name, Req, Resp)                                                  \
  AddMethod(new grpc::internal::RpcServiceMethod(                                             \
      k##name##Path, grpc::internal::RpcMethod::NORMAL_RPC,                                   \
      new grpc::internal::RpcMethodHandler<APIServer, Req, Resp, grpc::protobuf::MessageLite, \
                                           grpc::protobuf::MessageLite>(                      \
          [](APIServer* service, grpc::ServerContext* ctx, const Req* req, Resp* resp) {      \
            return service->name(ctx, req, resp);                                             \
          },                                                                                  \
          this)));
  // The handler keeps `this` and calls through the virtual operation when a request arrives, after
  // construction, so an override in a derived class is the one that runs.
  OMBRIX_API_METHODS(OMBRIX_API_REGISTER)
#undef OMBRIX_API_REGISTER
}

#define OMBRIX_API_DEFAULT(name, Req, Resp)                                       \
  grpc::Status APIServer::name(grpc::ServerContext*, const Req*, Resp*) {         \
    return {grpc::StatusCode::UNIMPLEMENTED, "method " #name " not implemented"}; \
  }
OMBRIX_API_METHODS(OMBRIX_API_DEFAULT)
#undef OMBRIX_API_DEFAULT

std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<aPIClient>(std::move(channel));
}

}  // namespace ombrix::omctl

/*
 * Carries the API service's one unary and two streaming methods over gRPC's lower-level call
 * classes, binding each method to its path by hand. On the client side, each call goes through a
 * method descriptor tied to a shared channel. On the server side, the constructor registers one
 * handler per path, and each handler forwards to a virtual method of the same object, so a
 * subclass's override receives the call. Methods that are not overridden answer UNIMPLEMENTED.
 */
#include "pkg/distributed/api/service.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

namespace ombrix::distributed::api {

namespace {

class aPIClient final : public APIClient {
 public:
  explicit aPIClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : cc_(std::move(channel)),
        sync_(kSyncIFRLimitStatePath, grpc::internal::RpcMethod::NORMAL_RPC, cc_),
        rateLimiter_(kRateLimiterPath, grpc::internal::RpcMethod::BIDI_STREAMING, cc_),
        restProvider_(kRESTProviderPath, grpc::internal::RpcMethod::BIDI_STREAMING, cc_) {}

  // Blocks the calling thread until the call finishes or the deadline set on ctx passes; resp is
  // meaningful when the returned status is OK.
  grpc::Status SyncIFRLimitState(grpc::ClientContext* ctx, const ::SyncIFRLimitStateRequest& req,
                                 ::SyncIFRLimitStateResponse* resp) override {
    return grpc::internal::BlockingUnaryCall<::SyncIFRLimitStateRequest, ::SyncIFRLimitStateResponse,
                                             grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(cc_.get(), sync_,
                                                                                                       ctx, req, resp);
  }

  // The template arguments are the written type, then the read type, so this end writes
  // RateLimitResponse and reads RateLimitRequest. The factory returns a raw pointer that the
  // unique_ptr takes over, and ctx must outlive the stream.
  std::unique_ptr<RateLimiterClientStream> RateLimiter(grpc::ClientContext* ctx) override {
    return std::unique_ptr<RateLimiterClientStream>(
        grpc::internal::ClientReaderWriterFactory<::RateLimitResponse, ::RateLimitRequest>::Create(cc_.get(),
                                                                                                   rateLimiter_, ctx));
  }

  std::unique_ptr<RESTProviderClientStream> RESTProvider(grpc::ClientContext* ctx) override {
    return std::unique_ptr<RESTProviderClientStream>(
        grpc::internal::ClientReaderWriterFactory<::RESTConfigurationResponse, ::RESTConfigurationRequest>::Create(
            cc_.get(), restProvider_, ctx));
  }

 private:
  // Must stay declared before the descriptors: members are initialized in declaration order, and
  // the three descriptors are built from cc_ after the channel has been moved into it.
  std::shared_ptr<grpc::ChannelInterface> cc_;
  grpc::internal::RpcMethod sync_;
  grpc::internal::RpcMethod rateLimiter_;
  grpc::internal::RpcMethod restProvider_;
};

}  // namespace

// The handlers keep this as a raw pointer, so the object must outlive the server it is registered
// with. Registering inside the base constructor still reaches overrides, because the virtual call
// is made when a request arrives, not here.
APIServer::APIServer() {
  // gRPC's Service owns the method entries and their handlers.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kSyncIFRLimitStatePath, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<APIServer, ::SyncIFRLimitStateRequest, ::SyncIFRLimitStateResponse,
                                           grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          [](APIServer* service, grpc::ServerContext* ctx, const ::SyncIFRLimitStateRequest* req,
             ::SyncIFRLimitStateResponse* resp) { return service->SyncIFRLimitState(ctx, req, resp); },
          this)));
  // BidiStreamingHandler takes the type the server reads first and the type it writes second, the
  // reverse of the order in RateLimiterServerStream.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kRateLimiterPath, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<APIServer, ::RateLimitResponse, ::RateLimitRequest>(
          [](APIServer* service, grpc::ServerContext* ctx, RateLimiterServerStream* stream) {
            return service->RateLimiter(ctx, stream);
          },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      kRESTProviderPath, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<APIServer, ::RESTConfigurationResponse, ::RESTConfigurationRequest>(
          [](APIServer* service, grpc::ServerContext* ctx, RESTProviderServerStream* stream) {
            return service->RESTProvider(ctx, stream);
          },
          this)));
}

// Leaves resp untouched; a subclass overrides just the methods it serves.
grpc::Status APIServer::SyncIFRLimitState(grpc::ServerContext*, const ::SyncIFRLimitStateRequest*,
                                          ::SyncIFRLimitStateResponse*) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method SyncIFRLimitState not implemented"};
}

// Returning ends the stream, so a client that opens it gets this status without any message being
// exchanged.
grpc::Status APIServer::RateLimiter(grpc::ServerContext*, RateLimiterServerStream*) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method RateLimiter not implemented"};
}

grpc::Status APIServer::RESTProvider(grpc::ServerContext*, RESTProviderServerStream*) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method RESTProvider not implemented"};
}

std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<aPIClient>(std::move(channel));
}

}  // namespace ombrix::distributed::api

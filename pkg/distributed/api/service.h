// The distributed features service "API": the unary "/API/SyncIFRLimitState" and the
// bidirectional streams "/API/RateLimiter" and "/API/RESTProvider", registered by their method
// paths (the control API's package-less schema declares a service of the same name, so no
// service code is generated).
//
// The streams' directions: the gRPC client (the controller) receives the questions
// (RateLimitRequest, RESTConfigurationRequest) and sends the answers; the gRPC server (the
// ingress proxy) does the opposite.
//
//   class MyServer : public api::APIServer { ... overrides ... };
//   builder.RegisterService(&my_server);
//   auto client = api::NewAPIClient(channel);
//   auto stream = client->RateLimiter(&ctx);   // stream->Read(&request); stream->Write(answer);
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "pkg/distributed/api/api.pb.h"

namespace ombrix::distributed::api {

inline constexpr const char* kSyncIFRLimitStatePath = "/API/SyncIFRLimitState";
inline constexpr const char* kRateLimiterPath = "/API/RateLimiter";
inline constexpr const char* kRESTProviderPath = "/API/RESTProvider";

// The proxy's end of a RateLimiter stream: it writes questions and reads answers.
using RateLimiterServerStream = grpc::ServerReaderWriter<::RateLimitRequest, ::RateLimitResponse>;
// The controller's end: it reads questions and writes answers.
using RateLimiterClientStream = grpc::ClientReaderWriter<::RateLimitResponse, ::RateLimitRequest>;
// The same two ends of a RESTProvider stream.
using RESTProviderServerStream = grpc::ServerReaderWriter<::RESTConfigurationRequest, ::RESTConfigurationResponse>;
using RESTProviderClientStream = grpc::ClientReaderWriter<::RESTConfigurationResponse, ::RESTConfigurationRequest>;

class APIServer : public grpc::Service {
 public:
  APIServer();

  virtual grpc::Status SyncIFRLimitState(grpc::ServerContext* ctx, const ::SyncIFRLimitStateRequest* req,
                                         ::SyncIFRLimitStateResponse* resp);
  // Returns when the stream ends.
  virtual grpc::Status RateLimiter(grpc::ServerContext* ctx, RateLimiterServerStream* stream);
  // Returns when the stream ends.
  virtual grpc::Status RESTProvider(grpc::ServerContext* ctx, RESTProviderServerStream* stream);
};

class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual grpc::Status SyncIFRLimitState(grpc::ClientContext* ctx, const ::SyncIFRLimitStateRequest& req,
                                         ::SyncIFRLimitStateResponse* resp) = 0;
  virtual std::unique_ptr<RateLimiterClientStream> RateLimiter(grpc::ClientContext* ctx) = 0;
  virtual std::unique_ptr<RESTProviderClientStream> RESTProvider(grpc::ClientContext* ctx) = 0;
};

// A stub over the connection; it shares, and does not close, the channel.
std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace ombrix::distributed::api

// The control API service "API": its 22 unary methods at "/API/<method>", the server base that
// dispatches each received call to an operation of the same name, and the client stub.
//
// The service is registered by its method paths rather than through generated service code, so
// it cannot collide with another package-less schema that also declares a service named API.
//
//   class MyServer : public omctl::APIServer { ... overrides ... };
//   builder.RegisterService(&my_server);             // calls reach MyServer's operations
//   auto client = omctl::NewAPIClient(channel);      // client->GetNodes(&ctx, req, &resp)
//
// Calls reach an APIServer from any gRPC thread at once; implementations bear that.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/omctl/api.pb.h"

namespace ombrix::omctl {

using Empty = google::protobuf::Empty;

// X(method, request message, response message), in the schema's order.
#define OMBRIX_API_METHODS(X)                                                   \
  X(Apply, ::ApplyRequest, Empty)                                               \
  X(ApplyStatic, ::ApplyStaticRequest, Empty)                                   \
  X(ApplyDynamic, ::ApplyDynamicRequest, Empty)                                 \
  X(GetStaticConfiguration, Empty, ::GetStaticConfigurationResponse)            \
  X(GetDynamicConfiguration, Empty, ::GetDynamicConfigurationResponse)          \
  X(DeleteDynamicConfiguration, Empty, Empty)                                   \
  X(Backup, ::BackupRequest, ::BackupResponse)                                  \
  X(Restore, ::RestoreRequest, Empty)                                           \
  X(Recover, Empty, Empty)                                                      \
  X(GetNodes, ::GetNodesRequest, ::GetNodesResponse)                            \
  X(RemoveNode, ::RemoveNodeRequest, Empty)                                     \
  X(GetACMECertificates, Empty, ::GetACMECertificatesResponse)                  \
  X(RemoveACMECertificate, ::RemoveACMECertificateRequest, Empty)               \
  X(GetTLSCertificates, Empty, ::GetTLSCertificatesResponse)                    \
  X(AddTLSCertificate, ::AddTLSCertificateRequest, Empty)                       \
  X(RemoveTLSCertificate, ::RemoveTLSCertificateRequest, Empty)                 \
  X(CreateCredentials, ::CreateCredentialsRequest, ::CreateCredentialsResponse) \
  X(SupportDump, Empty, ::SupportDumpResponse)                                  \
  X(SupportConfigs, Empty, ::SupportConfigsResponse)                            \
  X(SupportRemoveConfig, ::SupportRemoveConfigRequest, Empty)                   \
  X(SupportServices, Empty, ::SupportServicesResponse)                          \
  X(SupportTasks, Empty, ::SupportTasksResponse)

// The server side: a gRPC service whose every method path calls the operation of the same name.
// An operation not overridden answers UNIMPLEMENTED.
class APIServer : public grpc::Service {
 public:
  APIServer();

#define OMBRIX_API_SERVER_OP(name, Req, Resp) \
  virtual grpc::Status name(grpc::ServerContext* ctx, const Req* req, Resp* resp);
  OMBRIX_API_METHODS(OMBRIX_API_SERVER_OP)
#undef OMBRIX_API_SERVER_OP
};

// The client side: one unary call per method; a failed call returns its status unchanged.
class APIClient {
 public:
  virtual ~APIClient() = default;

#define OMBRIX_API_CLIENT_OP(name, Req, Resp) \
  virtual grpc::Status name(grpc::ClientContext* ctx, const Req& req, Resp* resp) = 0;
  OMBRIX_API_METHODS(OMBRIX_API_CLIENT_OP)
#undef OMBRIX_API_CLIENT_OP
};

// A stub over the connection; it shares, and does not close, the channel.
std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace ombrix::omctl

// Mutual TLS between nodes: every node-to-node gRPC channel and server of the layer is built
// here, from the cluster CA and the node's own certificate and key.
//
//   auto channel = DialManager("10.0.0.2:4242", creds);          // verifies the manager's cert
//   auto who = PeerIdentity(server_context);                       // the caller's node and role
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>

#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/orchestration/ca/ca.h"

namespace platform::orchestration::tunnel {

struct Credentials {
  std::string ca_pem;
  std::string cert_pem;  // empty before the node has a certificate
  std::string key_pem;
};

// A channel to a manager, verifying it holds a manager certificate of the cluster CA, and
// presenting the node's certificate when it has one.
std::shared_ptr<grpc::Channel> DialManager(const std::string& address, const Credentials& creds);
// A channel that verifies nothing about the server: only for fetching the root CA, whose
// digest the caller then checks against its join token.
std::shared_ptr<grpc::Channel> DialUnverified(const std::string& address);
// Server credentials on the peer port: the node's certificate; client certificates are asked
// for and verified against the cluster CA when presented (joiners have none yet).
std::shared_ptr<grpc::ServerCredentials> PeerServerCredentials(const Credentials& creds);
// Server credentials for the local socket: TLS with the node's certificate, no client cert.
std::shared_ptr<grpc::ServerCredentials> LocalServerCredentials(const Credentials& creds);

// The verified client certificate's identity; fails when the caller presented none.
core::Result<ca::Identity> PeerIdentity(const grpc::ServerContext& ctx);
// Fails with PERMISSION_DENIED unless the caller presented a manager certificate.
grpc::Status RequireManager(const grpc::ServerContext& ctx);

// Channel arguments shared by every channel of the layer (huge messages: listings carry data).
grpc::ChannelArguments ChannelArgs();

// Keeps gRPC initialised until the process ends. Its last shutdown otherwise runs on a thread
// of its own that can outlive main and race OpenSSL's exit handlers (a double free was seen
// under AddressSanitizer). Every node calls it at creation.
void KeepGrpcInitialized();

}  // namespace platform::orchestration::tunnel

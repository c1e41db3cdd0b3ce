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

#include <chrono>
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

// The node's certificate and key as its servers present them, replaceable while they serve:
// new handshakes get the newest pair, open connections keep theirs. The pair lives in an
// anonymous memory file (never on disk) that gRPC's certificate watcher rereads every
// `refresh`; the key and certificate share that one file, so a swap is never seen half done.
//
//   auto id = ServingIdentity::New(creds, std::chrono::seconds(1));
//   builder.AddListeningPort(addr, (*id)->PeerServerCredentials());
//   (*id)->Replace(renewed);
class ServingIdentity {
 public:
  static core::Result<std::unique_ptr<ServingIdentity>> New(const Credentials& creds, std::chrono::seconds refresh);
  ~ServingIdentity();
  ServingIdentity(const ServingIdentity&) = delete;
  ServingIdentity& operator=(const ServingIdentity&) = delete;

  core::Status Replace(const Credentials& creds);
  // As PeerServerCredentials and LocalServerCredentials above, following Replace.
  std::shared_ptr<grpc::ServerCredentials> PeerServerCredentials() const;
  std::shared_ptr<grpc::ServerCredentials> LocalServerCredentials() const;

  struct Impl;

 private:
  explicit ServingIdentity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The verified client certificate's identity; fails when the caller presented none.
core::Result<ca::Identity> PeerIdentity(const grpc::ServerContext& ctx);
// Fails with PERMISSION_DENIED unless the caller presented a manager certificate.
grpc::Status RequireManager(const grpc::ServerContext& ctx);

// Which callers a peer call takes.
enum class Caller {
  kNode,     // any node of the cluster, manager or worker
  kManager,  // managers only
  // Managers, for Raft's own streams: a follower that has not seen the node yet takes them on
  // the certificate, since members restarting with stores that lag could otherwise refuse
  // each other and never elect a leader (libraft ignores members it does not have).
  kRaftPeer,
};

// Whether a caller whose certificate verified may still act as its node. A certificate stays
// valid until it expires, so rights come from the cluster's store: the node must be known, not
// removed, and hold the role the call needs. The manager answers from its store.
class Admission {
 public:
  virtual ~Admission() = default;
  // OK; UNAUTHENTICATED without a client certificate; PERMISSION_DENIED when the cluster
  // removed the node or does not give it the role; UNAVAILABLE when this manager cannot tell
  // yet (a follower that has not seen the node).
  virtual grpc::Status Admit(const grpc::ServerContext& ctx, Caller needed) = 0;
};

// Channel arguments shared by every channel of the layer (huge messages: listings carry data).
grpc::ChannelArguments ChannelArgs();

// Keeps gRPC initialised until the process ends. Its last shutdown otherwise runs on a thread
// of its own that can outlive main and race OpenSSL's exit handlers (a double free was seen
// under AddressSanitizer). Every node calls it at creation. For the same reason, a process
// that links this file leaves OpenSSL's state in place at exit.
void KeepGrpcInitialized();

}  // namespace platform::orchestration::tunnel

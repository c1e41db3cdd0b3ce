// libraft's byte streams carried over the peer port: a raft_uv_transport whose connections are
// RaftPipe gRPC streams under mutual TLS. Each stream is pumped through a socketpair whose
// other end libraft reads as a uv stream. The accepting side checks that the caller's
// certificate names the Raft ID it claims.
//
//   Tunnel tunnel(raft_id, advertise, [creds](auto& addr) { return DialManager(addr, creds); });
//   builder.RegisterService(tunnel.Service());
//   options.transport = tunnel.Factory();
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/orchestration/raftnode/raftnode.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::tunnel {

class Tunnel {
 public:
  using Dial = std::function<std::shared_ptr<grpc::Channel>(const std::string& address)>;
  Tunnel(std::uint64_t raft_id, std::string address, Dial dial);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The transport for raftnode::Options; one Raft instance at a time.
  raftnode::TransportFactory Factory();
  // The RaftPipe service to register on the peer port's server.
  grpc::Service* Service();

  // Streams are taken only from managers `admission` admits (set before the server starts);
  // without one, a manager certificate suffices.
  void SetAdmission(Admission* admission);

  // Cuts every stream and refuses new ones while set: the node is cut off from its peers.
  void SetBlocked(bool blocked);
  // Ends every stream; the owner calls it before the server and Raft go.
  void Shutdown();

  struct Hub;

 private:
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<grpc::Service> service_;
};

}  // namespace platform::orchestration::tunnel

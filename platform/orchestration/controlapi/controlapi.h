// The Control and CA calls of the cluster code, served on the node's local socket and, for
// forwarding, on the peer port. A follower forwards each call to the leader; the leader reads
// after a Raft barrier and writes through Raft, so every manager gives read-your-writes.
//
//   ControlServer control(backend, ControlServer::Access::kLocal);
//   builder.RegisterService(&control);
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/control.grpc.pb.h"
#include "platform/orchestration/store/store.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::controlapi {

using core::Context;
using core::Status;

// What the calls need of their manager.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool IsLeader() const = 0;
  // A mutual-TLS channel to the current leader's peer port; null when no leader is known.
  virtual std::shared_ptr<grpc::Channel> LeaderChannel() = 0;
  virtual Status Propose(const Context& ctx, const api::StoreCommand& command) = 0;
  virtual Status Barrier(const Context& ctx) = 0;
  virtual const store::Store& Store() const = 0;
  // Takes a manager out of Raft (it must not be this node).
  virtual Status RemoveManager(const Context& ctx, const api::Node& node) = 0;
  // Fills what only Raft knows: leadership and reachability of managers.
  virtual void Decorate(api::Node& node) const = 0;
};

// Who may call a server: anyone reaching the local socket (its file mode guards it), or only
// managers (the peer port, where followers forward).
enum class Access { kLocal, kManagers };

using store::NewId;
using store::Now;

class ControlServer final : public api::Control::Service {
 public:
  // On the peer port, callers are also checked against the store by `admission` when given.
  ControlServer(Backend& backend, Access access, tunnel::Admission* admission = nullptr)
      : backend_(backend), access_(access), admission_(admission) {}

  grpc::Status ListClusters(grpc::ServerContext*, const api::ListClustersRequest*, api::ListClustersResponse*) override;
  grpc::Status CreateConfig(grpc::ServerContext*, const api::CreateConfigRequest*, api::CreateConfigResponse*) override;
  grpc::Status GetConfig(grpc::ServerContext*, const api::GetConfigRequest*, api::GetConfigResponse*) override;
  grpc::Status ListConfigs(grpc::ServerContext*, const api::ListConfigsRequest*, api::ListConfigsResponse*) override;
  grpc::Status RemoveConfig(grpc::ServerContext*, const api::RemoveConfigRequest*, api::RemoveConfigResponse*) override;
  grpc::Status ReplaceConfig(grpc::ServerContext*, const api::ReplaceConfigRequest*,
                             api::ReplaceConfigResponse*) override;
  grpc::Status ListNodes(grpc::ServerContext*, const api::ListNodesRequest*, api::ListNodesResponse*) override;
  grpc::Status GetNode(grpc::ServerContext*, const api::GetNodeRequest*, api::GetNodeResponse*) override;
  grpc::Status UpdateNode(grpc::ServerContext*, const api::UpdateNodeRequest*, api::UpdateNodeResponse*) override;
  grpc::Status RemoveNode(grpc::ServerContext*, const api::RemoveNodeRequest*, api::RemoveNodeResponse*) override;
  grpc::Status CreateService(grpc::ServerContext*, const api::CreateServiceRequest*,
                             api::CreateServiceResponse*) override;
  grpc::Status GetService(grpc::ServerContext*, const api::GetServiceRequest*, api::GetServiceResponse*) override;
  grpc::Status ListServices(grpc::ServerContext*, const api::ListServicesRequest*, api::ListServicesResponse*) override;
  grpc::Status UpdateService(grpc::ServerContext*, const api::UpdateServiceRequest*,
                             api::UpdateServiceResponse*) override;
  grpc::Status RemoveService(grpc::ServerContext*, const api::RemoveServiceRequest*,
                             api::RemoveServiceResponse*) override;
  grpc::Status ListTasks(grpc::ServerContext*, const api::ListTasksRequest*, api::ListTasksResponse*) override;

 private:
  Backend& backend_;
  Access access_;
  tunnel::Admission* admission_;
};

class CAServer final : public api::CA::Service {
 public:
  CAServer(Backend& backend, Access access, tunnel::Admission* admission = nullptr)
      : backend_(backend), access_(access), admission_(admission) {}
  grpc::Status GetUnlockKey(grpc::ServerContext*, const api::GetUnlockKeyRequest*, api::GetUnlockKeyResponse*) override;

 private:
  Backend& backend_;
  Access access_;
  tunnel::Admission* admission_;
};

}  // namespace platform::orchestration::controlapi

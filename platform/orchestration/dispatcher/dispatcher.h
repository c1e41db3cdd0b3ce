// The leader's side of every node's session, on the peer port under mutual TLS: it records
// the node as READY with its description and its address as the leader sees it, takes its
// heartbeats (which feed node-down detection), streams the node's tasks with the
// configuration records they reference, and writes the status the node reports. A follower
// answers a session with the leader's address.
//
//   Dispatcher d(host, std::chrono::seconds(5));
//   builder.RegisterService(&d);
//   manager::Manager m(host, d, options);   // d is the leader loop's Liveness
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/dispatcher.grpc.pb.h"
#include "platform/orchestration/manager/reconciler.h"
#include "platform/orchestration/store/store.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::dispatcher {

using core::Context;
using core::Status;

// What the dispatcher needs of its manager node.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool IsLeader() const = 0;
  // The leader's peer address; empty when none is known.
  virtual std::string LeaderAddress() const = 0;
  virtual Status Propose(const Context& ctx, const api::StoreCommand& command) = 0;
  virtual const store::Store& Store() const = 0;
};

class Dispatcher final : public api::Dispatcher::Service, public manager::Liveness {
 public:
  // Every call is taken only from nodes `admission` admits, when given.
  Dispatcher(Host& host, std::chrono::nanoseconds heartbeat_period, tunnel::Admission* admission = nullptr);
  ~Dispatcher() override;

  // Ends every open stream; new calls fail. The owner calls it before the server stops.
  void Shutdown();

  std::optional<manager::SteadyClock::time_point> LastSeen(std::string_view node_id) const override;

  grpc::Status Session(grpc::ServerContext* ctx, const api::SessionRequest* req,
                       grpc::ServerWriter<api::SessionMessage>* writer) override;
  grpc::Status Heartbeat(grpc::ServerContext* ctx, const api::HeartbeatRequest* req,
                         api::HeartbeatResponse* resp) override;
  grpc::Status Assignments(grpc::ServerContext* ctx, const api::AssignmentsRequest* req,
                           grpc::ServerWriter<api::AssignmentsMessage>* writer) override;
  grpc::Status UpdateTaskStatus(grpc::ServerContext* ctx, const api::UpdateTaskStatusRequest* req,
                                api::UpdateTaskStatusResponse* resp) override;

 private:
  // The node a session belongs to, checked against the caller's certificate.
  core::Result<std::string> SessionNode(const grpc::ServerContext& ctx, const std::string& session_id);
  void Seen(const std::string& node_id);
  // Applies `change` to the node's record and proposes it when something changed.
  Status WriteNode(const std::string& node_id, const std::function<void(api::Node&)>& change);
  // Waits for a store change or `limit`; false once streams must end.
  bool WaitChange(std::uint64_t& generation, const grpc::ServerContext& ctx);
  void ManagerPeers(api::SessionMessage& msg) const;

  // OK when the caller may use the dispatcher.
  grpc::Status Admit(const grpc::ServerContext& ctx);

  Host& host_;
  std::chrono::nanoseconds period_;
  tunnel::Admission* admission_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::string> sessions_;  // session ID -> node ID
  std::map<std::string, manager::SteadyClock::time_point> seen_;
  store::Subscription watch_;
};

}  // namespace platform::orchestration::dispatcher

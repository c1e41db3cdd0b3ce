// The node the cluster code drives: a manager (for controllers) or a worker (for proxies),
// created from its settings, started, with a ready signal (manager: a leader is known, the
// cluster object exists and the local socket accepts writes; worker: the first session with
// the leader is open), a stop, and the final error once it has ended. Creating a Node again on
// the same directory restarts it; a manager with `force_new_cluster` recovers.
//
//   Node n(WorkerSettings{.name = "p1", .state_dir = dir, .join_address = a, .join_token = t,
//                         .executor = &executor});
//   n.Start(ctx);  n.WaitReady(ctx);  ...  n.Stop(ctx);  n.Wait(ctx);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/orchestration/node/manager.h"
#include "platform/orchestration/node/worker.h"

namespace platform::orchestration::node {

using NodeSettings = std::variant<ManagerSettings, WorkerSettings>;

class Node {
 public:
  explicit Node(NodeSettings settings);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ctx bounds only the start.
  Status Start(const Context& ctx);
  bool Ready() const;
  Status WaitReady(const Context& ctx) const;
  // Stops the node (a manager hands leadership over first); the node has then ended.
  Status Stop(const Context& ctx);
  // Blocks until the node has ended: its final error, none after a clean stop; the context's
  // error when it ends first.
  Status Wait(const Context& ctx) const;
  std::optional<core::Error> Err() const;
  std::string NodeId() const;
  // The node's current certificate, key and cluster CA.
  tunnel::Credentials Credentials() const;
  // The manager behind a manager node (its unlock key, store, leadership); null on a worker.
  Manager* AsManager() { return manager_.get(); }

 private:
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Worker> worker_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace platform::orchestration::node

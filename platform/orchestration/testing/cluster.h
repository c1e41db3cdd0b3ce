// Several managers in one process on loopback ports, for tests: start, kill, restart and cut
// off any of them, and talk to each through its local control socket.
//
//   LocalCluster c(3);
//   ASSERT_TRUE(c.Start(0));                 // bootstraps
//   ASSERT_TRUE(c.JoinAndStart(1, 0));       // joins through manager 0 with its manager token
//   auto control = c.Control(1);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/orchestration/api/control.grpc.pb.h"
#include "platform/orchestration/node/manager.h"

namespace platform::orchestration::testing {

class LocalCluster {
 public:
  explicit LocalCluster(int size);
  ~LocalCluster();

  // The settings manager i starts with next; tests may change them.
  node::ManagerSettings& Settings(int i) { return settings_[i]; }
  const std::filesystem::path& Root() const { return root_; }

  core::Status Start(int i, std::chrono::seconds limit = std::chrono::seconds(60));
  // Sets i to join through `via` with the cluster's manager token and unlock key, then starts it.
  core::Status JoinAndStart(int i, int via);
  void Kill(int i);
  void Stop(int i);
  node::Manager* Get(int i) { return managers_[i].get(); }
  // The index of the manager that leads now, or -1.
  int Leader() const;
  // Waits (bounded) for a leader among the running managers.
  int WaitLeader(std::chrono::seconds limit = std::chrono::seconds(30)) const;

  std::unique_ptr<api::Control::Stub> Control(int i) const;
  std::unique_ptr<api::CA::Stub> CA(int i) const;
  std::string PeerAddress(int i) const { return settings_[i].advertise; }

 private:
  std::filesystem::path root_;
  std::vector<node::ManagerSettings> settings_;
  std::vector<std::unique_ptr<node::Manager>> managers_;
};

// A client context with a deadline.
std::unique_ptr<grpc::ClientContext> Call(std::chrono::seconds limit = std::chrono::seconds(20));

// A loopback port nothing listens on now.
int FreePort();

}  // namespace platform::orchestration::testing

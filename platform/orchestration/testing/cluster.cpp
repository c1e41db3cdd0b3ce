/*
 * Runs several managers inside one test process, each with its own loopback port, state directory
 * and Unix socket under a shared temporary root. Start builds a manager from its slot's settings;
 * JoinAndStart first fills those settings from a manager that is already running. Kill and Stop
 * empty a slot but keep its settings and directory, so Start can bring the same member back.
 */
#include "platform/orchestration/testing/cluster.h"

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/core/process_testing.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::testing {

int FreePort() { return core::testing::FreeLoopbackPort(); }

// A gRPC client context serves a single call, so every request needs a new one.
std::unique_ptr<grpc::ClientContext> Call(std::chrono::seconds limit) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + limit);
  return c;
}

LocalCluster::LocalCluster(int size) {
  std::random_device rd;
  // Short: Unix socket paths are limited to 108 bytes.
  root_ = std::filesystem::temp_directory_path() / fmt::format("orch-{}-{:x}", getpid(), rd() & 0xffffff);
  std::filesystem::create_directories(root_);
  for (int i = 0; i < size; ++i) {
    node::ManagerSettings s;
    s.name = fmt::format("manager{}", i);
    s.state_dir = (root_ / fmt::format("m{}", i) / "state").string();
    s.socket = (root_ / fmt::format("m{}", i) / "run" / "cluster.sock").string();
    // The port is chosen once and kept in the settings, so a restarted manager returns at the
    // address its peers know.
    s.bind = fmt::format("127.0.0.1:{}", FreePort());
    s.advertise = s.bind;
    s.engine_labels = {{"role", "controller"}};
    settings_.push_back(std::move(s));
  }
  managers_.resize(static_cast<std::size_t>(size));
}

LocalCluster::~LocalCluster() {
  // Managers go before the directory that holds their state and sockets.
  for (auto& m : managers_) {
    if (m) m->Kill();
  }
  managers_.clear();
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

core::Status LocalCluster::Start(int i, std::chrono::seconds limit) {
  // The old manager must be gone first, since the new one uses the same port, socket and state
  // directory. If starting fails, the slot stays empty.
  managers_[i].reset();
  auto m = std::make_unique<node::Manager>(settings_[i]);
  // One time limit covers both starting and becoming ready.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), limit);
  auto st = m->Start(ctx);
  if (st) st = m->WaitReady(ctx);
  cancel();
  if (!st) {
    m->Kill();
    return st;
  }
  // Restarts need the key a bootstrap made, as a real deployment keeps it.
  settings_[i].unlock_key = m->UnlockKey();
  managers_[i] = std::move(m);
  return core::Ok();
}

core::Status LocalCluster::JoinAndStart(int i, int via) {
  // A manager that has just started may not have its cluster record yet: asked again for a
  // while before the join counts as failed.
  api::ListClustersResponse clusters;
  api::GetUnlockKeyResponse key;
  grpc::Status st;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Drops the previous attempt's answer, so a failed call cannot be judged by old data.
    clusters.Clear();
    st = Control(via)->ListClusters(Call().get(), {}, &clusters);
    if (st.ok() && clusters.clusters_size() == 1) st = CA(via)->GetUnlockKey(Call().get(), {}, &key);
    // The time is checked after an attempt, so at least one is made.
    if ((st.ok() && clusters.clusters_size() == 1) || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The key is requested only once exactly one cluster is listed, so this count tells which of the
  // two calls failed.
  if (clusters.clusters_size() != 1) return core::Failf("unable to list clusters: {}", st.error_message());
  if (!st.ok()) return core::Failf("unable to get the unlock key: {}", st.error_message());
  settings_[i].join_address = settings_[via].advertise;
  settings_[i].join_token = clusters.clusters(0).root_ca().join_tokens().manager();
  settings_[i].unlock_key = key.unlock_key();
  return Start(i);
}

void LocalCluster::Kill(int i) {
  if (managers_[i]) managers_[i]->Kill();
  managers_[i].reset();
}

void LocalCluster::Stop(int i) {
  if (managers_[i]) (void)managers_[i]->Stop(core::Context());
  managers_[i].reset();
}

int LocalCluster::Leader() const {
  for (std::size_t i = 0; i < managers_.size(); ++i) {
    if (managers_[i] && managers_[i]->IsLeader()) return static_cast<int>(i);
  }
  return -1;
}

int LocalCluster::WaitLeader(std::chrono::seconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (int l = Leader(); l >= 0) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the limit, so even a zero limit checks once; -1 means no leader.
  return Leader();
}

// Works from the settings alone and does not check that the slot holds a manager.
std::unique_ptr<api::Control::Stub> LocalCluster::Control(int i) const {
  return api::Control::NewStub(tunnel::DialUnverified("unix:" + settings_[i].socket));
}

std::unique_ptr<api::CA::Stub> LocalCluster::CA(int i) const {
  return api::CA::NewStub(tunnel::DialUnverified("unix:" + settings_[i].socket));
}

}  // namespace platform::orchestration::testing

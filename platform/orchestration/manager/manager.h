// The leader's loop: while this manager leads, it runs a reconciliation pass (reconciler.h)
// whenever the store changes and at least every few hundred milliseconds, proposes the
// writes, and takes out of Raft the members whose node was removed or demoted (the role
// manager, which also finishes demotions: a node asked to become a worker). It stops deciding the
// moment leadership moves, and starts again, after a barrier, when it comes back.
//
//   manager::Manager m(host, dispatcher, options);
//   m.Start();  ...  m.Stop();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/manager/reconciler.h"
#include "platform/orchestration/store/store.h"

namespace platform::orchestration::manager {

using core::Context;
using core::Status;

// What the loop needs of its manager node.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool IsLeader() const = 0;
  virtual Status Propose(const Context& ctx, const api::StoreCommand& command) = 0;
  virtual Status Barrier(const Context& ctx) = 0;
  virtual const store::Store& Store() const = 0;
  // This manager's Raft ID, the IDs of the other members, and taking one out.
  virtual std::uint64_t SelfMember() const = 0;
  virtual std::vector<std::uint64_t> OtherMembers() const = 0;
  virtual Status RemoveMember(const Context& ctx, std::uint64_t raft_id) = 0;
};

class Manager {
 public:
  Manager(Host& host, const Liveness& liveness, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start();
  // Ends the loop and waits for it. Idempotent.
  void Stop();

 private:
  void Loop();
  void Pass(const Context& ctx, SteadyClock::time_point leader_since);
  void RemoveStaleMembers(const Context& ctx);
  void Kick();

  Host& host_;
  const Liveness& liveness_;
  Reconciler reconciler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
  bool stopping_ = false;
  store::Subscription watch_;
  std::thread thread_;
  Context life_;
  core::CancelFunc end_;
};

}  // namespace platform::orchestration::manager

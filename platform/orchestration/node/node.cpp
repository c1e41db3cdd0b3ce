/*
 * Forwards each call to a manager or a worker, whichever the settings variant selected at
 * construction, so exactly one of the two pointers is set and a null manager_ means a worker.
 */
#include "platform/orchestration/node/node.h"

namespace platform::orchestration::node {

Node::Node(NodeSettings settings) {
  if (auto* m = std::get_if<ManagerSettings>(&settings)) {
    manager_ = std::make_unique<Manager>(std::move(*m));
  } else {
    worker_ = std::make_unique<Worker>(std::get<WorkerSettings>(std::move(settings)));
  }
}

Node::~Node() = default;

Status Node::Start(const Context& ctx) { return manager_ ? manager_->Start(ctx) : worker_->Start(ctx); }

bool Node::Ready() const { return manager_ ? manager_->Ready() : worker_->Ready(); }

Status Node::WaitReady(const Context& ctx) const {
  return manager_ ? manager_->WaitReady(ctx) : worker_->WaitReady(ctx);
}

Status Node::Stop(const Context& ctx) {
  Status st = manager_ ? manager_->Stop(ctx) : worker_->Stop(ctx);
  {
    // Set even when the inner stop returned an error, so Wait ends either way.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  return st;
}

Status Node::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  // Ended by Stop, or by itself (it failed, or the cluster removed it).
  while (!ended_ && !(manager_ ? manager_->Ended() : worker_->Ended())) {
    if (auto err = ctx.Err()) return core::Failure(*err);
    // A node that ends by itself does not notify cv_, so the wait wakes about every 50 ms to check
    // Ended() and the context again; the notify in Stop only shortens it.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  if (auto err = Err()) return core::Failure(*err);
  return core::Ok();
}

std::optional<core::Error> Node::Err() const { return manager_ ? manager_->Err() : worker_->Err(); }

std::string Node::NodeId() const { return manager_ ? manager_->NodeId() : worker_->NodeId(); }
tunnel::Credentials Node::Credentials() const { return manager_ ? manager_->Credentials() : worker_->Credentials(); }

}  // namespace platform::orchestration::node

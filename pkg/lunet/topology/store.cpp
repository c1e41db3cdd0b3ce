/*
 * Builds a new snapshot before locking and copies the held one after unlocking, so the lock is
 * never held for a topology copy.
 */
#include "pkg/lunet/topology/store.h"

#include <mutex>

namespace ombrix::lunet::topology {

void Store::Update(Topology t) {
  auto next = std::make_shared<const Topology>(std::move(t));
  std::unique_lock lock(mu_);
  topology_ = std::move(next);
}

Topology Store::Get() const {
  std::shared_ptr<const Topology> held;
  {
    std::shared_lock lock(mu_);
    held = topology_;
  }
  // `held` keeps this snapshot alive even if an Update replaces it during the copy.
  return *held;
}

}  // namespace ombrix::lunet::topology

// Store: the last mesh topology an ingress proxy was sent, for the mesh endpoints of the
// cluster API. The "meshtopology" task updates it with each propagated topology; readers get
// the whole topology of one propagation, never a mix.
//
//   Store store;
//   store.Update(std::move(decoded));
//   Topology t = store.Get();
#pragma once

#include <memory>
#include <shared_mutex>

#include "mesh/pkg/topology/topology.h"

namespace ombrix::lunet::topology {

using ::mesh::topology::Topology;

class Getter {
 public:
  virtual ~Getter() = default;
  virtual Topology Get() const = 0;
};

// What the "meshtopology" task hands each received topology to.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Update(Topology t) = 0;
};

class Store final : public Getter, public Updater {
 public:
  // Replaces the held topology whole.
  void Update(Topology t) override;
  // The held topology; empty before the first Update.
  Topology Get() const override;

 private:
  mutable std::shared_mutex mu_;
  // Never changed once held, so a reader copies it outside the lock.
  std::shared_ptr<const Topology> topology_ = std::make_shared<const Topology>();
};

}  // namespace ombrix::lunet::topology

// ServicePath: the services a build is inside of, outermost first. Services refer to services
// (weighted children, a mirror's main service and mirrors), so a build that follows those
// references carries a path: a service already on it closes a cycle, which is refused instead
// of recursing without end, and every service on the cycle is marked broken.
//
//   ServicePath path;                                  // one per manager
//   if (auto cycle = path.CycleThrough(name); !cycle.empty()) return Failure(RecordCycle(infos,
//   cycle)); ServicePath::Step inside(path, name);              // `name` is on the path until
//   `inside` ends
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "platform/core/error.h"

namespace engine::config::runtime {

class ServicePath {
 public:
  // Puts a service on the path for the step's lifetime. Steps end in reverse order.
  class Step {
   public:
    Step(ServicePath& path, std::string name) : path_(path) { path_.names_.push_back(std::move(name)); }
    ~Step() { path_.names_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    ServicePath& path_;
  };

  // The services from `name`'s place on the path to the innermost, then `name` again, when
  // entering `name` would close a cycle; empty when it would not.
  std::vector<std::string> CycleThrough(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

// The error of a cycle (as CycleThrough gives it), naming its services in order from the
// smallest name: services refer to each other in a cycle: "a@file" -> "b@file" -> "a@file".
platform::core::Error CycleError(const std::vector<std::string>& cycle);

// Records the cycle's error, as critical, on every service on it that `infos` holds; returns it.
template <typename Info>
platform::core::Error RecordCycle(const InfoMap<Info>& infos, const std::vector<std::string>& cycle) {
  platform::core::Error err = CycleError(cycle);
  for (const auto& name : cycle) {
    if (auto it = infos.find(name); it != infos.end() && it->second) it->second->AddError(err, /*critical=*/true);
  }
  return err;
}

}  // namespace engine::config::runtime

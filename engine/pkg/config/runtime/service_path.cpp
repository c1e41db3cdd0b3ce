#include "engine/pkg/config/runtime/service_path.h"

#include <fmt/format.h>

#include <algorithm>

namespace engine::config::runtime {

std::vector<std::string> ServicePath::CycleThrough(std::string_view name) const {
  auto at = std::find(names_.begin(), names_.end(), name);
  if (at == names_.end()) return {};
  std::vector<std::string> cycle(at, names_.end());
  cycle.emplace_back(name);
  return cycle;
}

platform::core::Error CycleError(const std::vector<std::string>& cycle) {
  // Starts at the smallest name, so that the text is the same whichever service the build
  // entered the cycle through, and each service records it once.
  std::vector<std::string> ring(cycle.begin(), cycle.empty() ? cycle.end() : cycle.end() - 1);
  std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end()), ring.end());
  if (!ring.empty()) ring.push_back(ring.front());
  std::string path;
  for (const auto& name : ring) {
    if (!path.empty()) path += " -> ";
    path += fmt::format("{:?}", name);
  }
  return platform::core::NewError("services refer to each other in a cycle: {}", path);
}

}  // namespace engine::config::runtime

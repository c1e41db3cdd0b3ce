// The first filter of the label-driven providers (Docker, Rancher, Consul catalog, Marathon):
// an item is kept when it is enabled and its labels or tags match the provider's constraints.
// Each provider says in its own words why it leaves an item out.
//
//   constexpr constraints::DropLines kLines{.disabled = "Filtering disabled container",
//                                           .pruned = "Container pruned by constraint expression"};
//   if (!constraints::KeepEnabledMatching(logger, conf.Enable, labels, settings_.Constraints, kLines)) return false;
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/log/logger.h"

namespace engine::provider::constraints {

struct DropLines {
  std::string_view disabled;  // the debug line for a disabled item
  std::string_view pruned;    // the debug line for an item the constraints refuse, before ": <expression>"
};

// Whether an item is kept. A disabled item or one the expression refuses is left out with a
// debug line; an expression that cannot be evaluated leaves it out with an error line.
bool KeepEnabledMatching(const log::Logger& logger, bool enabled, const std::map<std::string, std::string>& labels,
                         std::string_view expr, const DropLines& lines);
bool KeepEnabledMatching(const log::Logger& logger, bool enabled, const std::vector<std::string>& tags,
                         std::string_view expr, const DropLines& lines);

}  // namespace engine::provider::constraints

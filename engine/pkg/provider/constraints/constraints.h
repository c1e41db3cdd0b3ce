// Constraint expressions: a provider's `constraints` setting decides, item by item, whether
// the provider builds configuration for the item. MatchLabels evaluates an expression over an
// item's labels (Label, LabelRegex, MarathonConstraint), MatchTags over its tags (Tag,
// TagRegex); both combine with &&, || and !. An empty expression matches everything.
//
//   auto ok = constraints::MatchLabels(labels, "Label(`env`, `prod`) && !Label(`skip`, `true`)");
//   if (!ok) log(ok.error());  else if (*ok) build(item);
//
// Nothing is cached: each call parses its expression anew; calls share no state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::provider::constraints {

// The label prefix under which the Marathon provider stores an application's placement
// constraints; MarathonConstraint looks at labels with this prefix.
inline constexpr std::string_view kMarathonConstraintPrefix = "Drovane-Marathon-505F9E15-BDC7-45E7-828D-C06C7BAB8091";

// Whether the labels satisfy the expression; an error for an expression that does not parse,
// calls an unknown function or one with the wrong arguments, or is not a condition ("not a
// constraintLabelFunc").
platform::core::Result<bool> MatchLabels(const std::map<std::string, std::string, std::less<>>& labels,
                                         std::string_view expr);

// The same over a list of tags ("not a constraintTagFunc").
platform::core::Result<bool> MatchTags(const std::vector<std::string>& tags, std::string_view expr);

}  // namespace engine::provider::constraints

// Service definitions of the orchestration layer as the cluster writes them: a name, a task
// kind of the generic runtime, and options for the mode, payload, configuration references,
// restart condition and placement.
//
//   auto spec = NewSpec("static-ingress", "static", WithPayload(kPayloadTypeURL, json),
//                       WithRestartCondition(api::RestartPolicy::ON_FAILURE),
//                       WithRolePlacement("ingress"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/orchestration/api/types.pb.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::service {

namespace api = platform::orchestration::api;

// The one type URL of every task payload the cluster writes and reads.
inline constexpr std::string_view kPayloadTypeURL = "type.ombrix.io/payload";

inline constexpr std::string_view kManagerConstraint = "node.role==manager";
inline constexpr std::string_view kRoleConstraintPrefix = "engine.labels.role==";

// Changes a definition under construction in place.
using SpecFunc = std::function<void(api::ServiceSpec&)>;

// Global mode, the generic runtime of `kind` without payload, an update configuration with a
// zero monitoring period; then the options in the order given.
template <typename... Options>
requires(std::is_constructible_v<SpecFunc, Options>&&...) api::ServiceSpec
    NewSpec(std::string name, std::string kind, Options&&... options);
api::ServiceSpec NewSpec(std::string name, std::string kind, const std::vector<SpecFunc>& options);

SpecFunc Replicated(std::uint64_t replicas);
SpecFunc WithResourceReferences(std::vector<api::ConfigReference> references);
SpecFunc WithPayload(std::string type_url, std::string payload);
SpecFunc WithRestartCondition(api::RestartPolicy::Condition condition);
// The two placements replace each other: the last one applied wins.
SpecFunc WithManagerPlacement();
SpecFunc WithRolePlacement(std::string role);

// With time: the current local time as text, different on every call; without: "fake payload".
std::string GenerateFakePayload(bool with_time);

// The controller proxy-side factories return once they have applied their payload.
using NoopController = platform::orchestration::exec::NoopController;

template <typename... Options>
requires(std::is_constructible_v<SpecFunc, Options>&&...) api::ServiceSpec
    NewSpec(std::string name, std::string kind, Options&&... options) {
  return NewSpec(std::move(name), std::move(kind), std::vector<SpecFunc>{SpecFunc(std::forward<Options>(options))...});
}

}  // namespace ombrix::service

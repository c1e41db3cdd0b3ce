// The propagation services: one orchestrated service per kind of data and target role, named
// "<kind>-<role>", with one task on every proxy of that role. These build their definitions
// on the controllers.
//
//   auto spec = NewStaticSpec(config, "ingress");      // "static-ingress"
//   if (spec) scheduler.Schedule(ctx, *spec);
#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/pkg/provider/acme/store.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/config/static/static.h"
#include "pkg/info/info.h"
#include "pkg/service/manager.h"
#include "pkg/service/spec.h"

namespace ombrix::service::propagate {

inline constexpr std::string_view kKindDynamic = "dynamic";
inline constexpr std::string_view kKindStatic = "static";
inline constexpr std::string_view kKindClusterInfo = "clusterinfo";
inline constexpr std::string_view kKindACMEChallenges = "acmechallenges";
inline constexpr std::string_view kKindMeshTopology = "meshtopology";

inline constexpr std::string_view kRoleIngress = "ingress";
inline constexpr std::string_view kRoleMesh = "mesh";

// "<kind>-<role>".
std::string ServiceName(std::string_view kind, std::string_view role);

// The data travels in the referenced chunk records; the payload is only the current time, so
// two definitions always differ.
api::ServiceSpec NewDynamicSpec(const config::chunker::References& references, const std::string& role);
Result<api::ServiceSpec> NewStaticSpec(const config::static_::Config& config, const std::string& role);
Result<api::ServiceSpec> NewClusterInfoSpec(const info::Info& info, const std::string& role);
// "acmechallenges-<role>": the pending ACME challenges (JSON of StoredChallengeData) for every
// proxy of the role.
Result<api::ServiceSpec> NewChallengesSpec(
    std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
    std::optional<std::map<std::string, ::engine::provider::acme::Certificate>> tls, const std::string& role);
// The same service from a payload that already is that JSON.
api::ServiceSpec NewChallengesSpecFromPayload(std::string payload, const std::string& role);

// Stores nothing: schedules the static service of the role with the configuration.
Status PublishStatic(const Context& ctx, Scheduler& scheduler, const config::static_::Config& config,
                     const std::string& role);

}  // namespace ombrix::service::propagate

/*
 * Builds the definitions of the propagation services, each from a kind, a role and a payload. All
 * of them restart on failure and are placed by role. The dynamic definition points at chunk
 * records, while the others carry their data as JSON in the payload itself. PublishStatic goes one
 * step further and hands its definition to the scheduler.
 */
#include "pkg/service/propagate/specs.h"

#include <fmt/format.h>

#include "engine/pkg/config/parser/field_json.h"

namespace ombrix::service::propagate {

using platform::core::Error;
using platform::core::Failure;

std::string ServiceName(std::string_view kind, std::string_view role) { return fmt::format("{}-{}", kind, role); }

api::ServiceSpec NewDynamicSpec(const config::chunker::References& references, const std::string& role) {
  return NewSpec(ServiceName(kKindDynamic, role), std::string(kKindDynamic),
                 WithRestartCondition(api::RestartPolicy::ON_FAILURE),
                 WithPayload(std::string(kPayloadTypeURL), GenerateFakePayload(true)),
                 WithResourceReferences(references), WithRolePlacement(role));
}

namespace {

// Takes any record the JSON encoder can describe. The kind is used twice, in the service name and
// as the task's kind, and the latter is what selects the factory on the proxy.
template <typename T>
api::ServiceSpec jsonSpec(std::string_view kind, const T& record, const std::string& role) {
  return NewSpec(ServiceName(kind, role), std::string(kind),
                 WithPayload(std::string(kPayloadTypeURL), ::engine::config::parser::MarshalJSON(record)),
                 WithRestartCondition(api::RestartPolicy::ON_FAILURE), WithRolePlacement(role));
}

}  // namespace

// The JSON encoder of the described records cannot fail; the Result keeps the callers' shape
// for records whose encoding can.
Result<api::ServiceSpec> NewStaticSpec(const config::static_::Config& config, const std::string& role) {
  return jsonSpec(kKindStatic, config, role);
}

Result<api::ServiceSpec> NewClusterInfoSpec(const info::Info& info, const std::string& role) {
  return jsonSpec(kKindClusterInfo, info, role);
}

// An absent map stays absent through the JSON and is not turned into an empty one.
Result<api::ServiceSpec> NewChallengesSpec(
    std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
    std::optional<std::map<std::string, ::engine::provider::acme::Certificate>> tls, const std::string& role) {
  ::engine::provider::acme::StoredChallengeData data{.HTTPChallenges = std::move(http),
                                                     .TLSChallenges = std::move(tls)};
  return NewChallengesSpecFromPayload(::engine::provider::acme::ToJSON(data), role);
}

// The payload is passed on unparsed, so malformed JSON is only noticed when a proxy decodes the
// task.
api::ServiceSpec NewChallengesSpecFromPayload(std::string payload, const std::string& role) {
  return NewSpec(ServiceName(kKindACMEChallenges, role), std::string(kKindACMEChallenges),
                 WithPayload(std::string(kPayloadTypeURL), std::move(payload)),
                 WithRestartCondition(api::RestartPolicy::ON_FAILURE), WithRolePlacement(role));
}

Status PublishStatic(const Context& ctx, Scheduler& scheduler, const config::static_::Config& config,
                     const std::string& role) {
  auto spec = NewStaticSpec(config, role);
  if (!spec) return Failure(Error::Wrap("unable to serialize static configuration", spec.error()));
  if (auto st = scheduler.Schedule(ctx, *spec); !st) {
    // Names the service in the error, for example "unable to schedule static-ingress", with the
    // scheduler's own error wrapped inside.
    return Failure(Error::Wrap(fmt::format("unable to schedule {}", ServiceName(kKindStatic, role)), st.error()));
  }
  return platform::core::Ok();
}

}  // namespace ombrix::service::propagate

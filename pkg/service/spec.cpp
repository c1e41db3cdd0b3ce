/*
 * Builds service definitions by filling a base message and then letting small closures edit it one
 * after another. The factories capture their arguments by value, so an option can outlive the
 * caller's data and be applied to several definitions. Options that write the same field replace
 * one another, while options on separate fields give the same result in either order.
 */
#include "pkg/service/spec.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace ombrix::service {

api::ServiceSpec NewSpec(std::string name, std::string kind, const std::vector<SpecFunc>& options) {
  api::ServiceSpec spec;
  spec.mutable_annotations()->set_name(std::move(name));
  // Touching the mutable accessor is enough to make the field present, although nothing is set
  // inside it.
  spec.mutable_global();
  spec.mutable_task()->mutable_generic()->set_kind(std::move(kind));
  spec.mutable_update()->set_monitor_ns(0);
  for (const auto& option : options) {
    // An empty std::function would throw when called, so empty entries are skipped.
    if (option) option(spec);
  }
  return spec;
}

SpecFunc Replicated(std::uint64_t replicas) {
  return [replicas](api::ServiceSpec& spec) { spec.mutable_replicated()->set_replicas(replicas); };
}

SpecFunc WithResourceReferences(std::vector<api::ConfigReference> references) {
  return [references = std::move(references)](api::ServiceSpec& spec) {
    auto* configs = spec.mutable_task()->mutable_configs();
    // Clearing first makes a second application replace the list instead of extending it;
    // duplicates within one list are kept.
    configs->Clear();
    for (const auto& ref : references) *configs->Add() = ref;
  };
}

SpecFunc WithPayload(std::string type_url, std::string payload) {
  return [type_url = std::move(type_url), payload = std::move(payload)](api::ServiceSpec& spec) {
    // Without this test, mutable_generic() would create a generic runtime on a task that has none.
    // NewSpec sets the kind before it runs the options.
    if (!spec.task().has_generic()) return;
    auto* any = spec.mutable_task()->mutable_generic()->mutable_payload();
    any->set_type_url(type_url);
    any->set_value(payload);
  };
}

SpecFunc WithRestartCondition(api::RestartPolicy::Condition condition) {
  return [condition](api::ServiceSpec& spec) {
    // The policy is assigned whole, so restart settings made earlier fall back to their defaults.
    api::RestartPolicy policy;
    policy.set_condition(condition);
    *spec.mutable_task()->mutable_restart() = policy;
  };
}

SpecFunc WithManagerPlacement() {
  return [](api::ServiceSpec& spec) {
    api::Placement placement;
    placement.add_constraints(std::string(kManagerConstraint));
    *spec.mutable_task()->mutable_placement() = placement;
  };
}

SpecFunc WithRolePlacement(std::string role) {
  return [role = std::move(role)](api::ServiceSpec& spec) {
    api::Placement placement;
    placement.add_constraints(fmt::format("{}{}", kRoleConstraintPrefix, role));
    *spec.mutable_task()->mutable_placement() = placement;
  };
}

std::string GenerateFakePayload(bool with_time) {
  if (!with_time) return "fake payload";
  const auto now = std::chrono::system_clock::now();
  // The remainder keeps the part below one second: 42 ns past the second prints as .000000042.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // The reentrant form fills the local buffer, so concurrent calls don't share a static one.
  localtime_r(&secs, &local);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  char day[64];
  std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local);
  // The monotonic reading makes two calls within one clock tick differ as well.
  const auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}.{:09d} {} m=+{}", day, ns, zone, mono);
}

}  // namespace ombrix::service

/*
 * Builds errors that carry an HTTP status as their code and reads that status back by walking the
 * chain of causes, so a status survives being wrapped in other errors. The reason is derived from
 * the number alone.
 */
#include "engine/pkg/provider/kubernetes/k8s/errors.h"

#include <fmt/format.h>

namespace engine::provider::kubernetes::k8s {

platform::core::Error NewStatusError(int code, std::string_view message) {
  return platform::core::Error(std::string(message)).WithCode(code);
}

platform::core::Error NewNotFound(std::string_view group, std::string_view resource, std::string_view name) {
  std::string qualified(resource);
  if (!group.empty()) qualified += "." + std::string(group);
  return NewStatusError(kStatusNotFound, fmt::format("{} {:?} not found", qualified, name));
}

int StatusCodeOf(const platform::core::Error& err) {
  for (const platform::core::Error* e = &err; e; e = e->Cause()) {
    // Codes below 100 are passed over as not being HTTP statuses, so a wrapper with code 5 around
    // a 404 still yields 404.
    if (auto code = e->Code(); code && *code >= 100) return *code;
  }
  return 0;
}

std::string_view ReasonOf(const platform::core::Error& err) {
  switch (StatusCodeOf(err)) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case kStatusForbidden:
      return "Forbidden";
    case kStatusNotFound:
      return "NotFound";
    case kStatusConflict:
      return "Conflict";
    case kStatusGone:
      return "Expired";
    case 500:
      return "InternalError";
    default:
      return "Unknown";
  }
}

}  // namespace engine::provider::kubernetes::k8s

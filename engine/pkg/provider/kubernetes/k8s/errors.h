// Status errors of the Kubernetes API: an answer that is not a success carries a Status
// object (reason "NotFound", "Conflict", "Expired"..., its code and message); the client turns
// it into an Error whose code is the HTTP status, so callers can ask for the reason.
//
//   if (auto obj = lister.Get(name); !obj && k8s::IsNotFound(obj.error())) ...
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace engine::provider::kubernetes::k8s {

inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusGone = 410;

// An error with the server's message and the status code.
platform::core::Error NewStatusError(int code, std::string_view message);
// The not-found error of a cache look-up: "<resource>.<group> \"<name>\" not found", code 404.
platform::core::Error NewNotFound(std::string_view group, std::string_view resource, std::string_view name);

// The status code carried by the error or its nearest cause, or 0.
int StatusCodeOf(const platform::core::Error& err);
// The Kubernetes reason for the code ("NotFound", "Conflict", "Expired", "Forbidden",
// "Unauthorized", "BadRequest", "InternalError"; "Unknown" for anything else and no code).
std::string_view ReasonOf(const platform::core::Error& err);
inline bool IsNotFound(const platform::core::Error& err) { return StatusCodeOf(err) == kStatusNotFound; }
inline bool IsConflict(const platform::core::Error& err) { return StatusCodeOf(err) == kStatusConflict; }
inline bool IsGone(const platform::core::Error& err) { return StatusCodeOf(err) == kStatusGone; }

}  // namespace engine::provider::kubernetes::k8s

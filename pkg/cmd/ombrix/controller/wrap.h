// The command's error wrapping: "context: cause", with the cause kept reachable (its status
// code is not carried over, unlike Error::Wrap). Shared by the controller's and the ombrix
// command's files, which each had a copy.
//
//   if (!cfg) return internal::Wrap("unable to read the configuration", cfg.error());
#pragma once

#include <string_view>

#include "platform/core/result.h"

namespace ombrix::cmd::ombrix::controller::internal {

inline platform::core::Failure Wrap(std::string_view context, const platform::core::Error& cause) {
  return platform::core::Failure(platform::core::Wrapf(cause, "{}: {}", context, cause.What()));
}

}  // namespace ombrix::cmd::ombrix::controller::internal

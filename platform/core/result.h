// Result<T>: a value or the Error that kept it from being made. Calls that can fail return it;
// exceptions never cross our interfaces.
//
//   Result<int> ParsePort(std::string_view text);
//   auto port = ParsePort("80");
//   if (!port) return Failure(Error::Wrap("invalid entry point", port.error()));
#pragma once

#include <version>

#include "platform/core/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "platform/core/expected_fallback.h"
#endif

namespace platform::core {

#if defined(__cpp_lib_expected)
template <typename T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;
#else
// Compilers whose standard library lacks std::expected (clang 14 for the fuzz builds).
template <typename T>
using Result = fallback::expected<T, Error>;
using Failure = fallback::unexpected<Error>;
#endif

// A call that yields nothing but can fail.
using Status = Result<void>;

inline Status Ok() { return {}; }

template <typename... Args>
Failure Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(NewError(format, std::forward<Args>(args)...));
}

}  // namespace platform::core

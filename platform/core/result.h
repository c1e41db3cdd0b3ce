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

// The standard's expected where the library has it, else the fallback (clang 14's libstdc++ in
// the fuzz builds has none); results whose error is not an Error use these names too:
//
//   expected<Body, Refusal> Read();
//   return unexpected(Refusal{...});
#if defined(__cpp_lib_expected)
using std::expected;
using std::unexpected;
#else
using fallback::expected;
using fallback::unexpected;
#endif

template <typename T>
using Result = expected<T, Error>;
using Failure = unexpected<Error>;

// A call that yields nothing but can fail.
using Status = Result<void>;

inline Status Ok() { return {}; }

template <typename... Args>
Failure Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(NewError(format, std::forward<Args>(args)...));
}

}  // namespace platform::core

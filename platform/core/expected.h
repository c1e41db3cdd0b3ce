// expected and unexpected for results whose error is not an Error: std::expected where the
// standard library has it, else the fallback (clang 14, for the fuzz builds, has none).
//
//   platform::core::expected<Body, Refusal> Read();
//   return platform::core::unexpected(Refusal{...});
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "platform/core/expected_fallback.h"
#endif

namespace platform::core {

#if defined(__cpp_lib_expected)
using std::expected;
using std::unexpected;
#else
using fallback::expected;
using fallback::unexpected;
#endif

}  // namespace platform::core

// The engine's version text: "dev" unless the build sets OMBRIX_VERSION.
//
//   std::string ua = fmt::format("quorish-drovane/{}", version::Version());
#pragma once

#include <string_view>

namespace engine::version {

#ifdef OMBRIX_VERSION
inline constexpr std::string_view Version = OMBRIX_VERSION;
#else
inline constexpr std::string_view Version = "dev";
#endif

}  // namespace engine::version

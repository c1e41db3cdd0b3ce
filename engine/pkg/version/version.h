// The engine's version text: "dev" unless the build sets OMBRIX_VERSION, and its codename.
//
//   std::string ua = fmt::format("quorish-drovane/{}", version::Version);
#pragma once

#include <string_view>

namespace engine::version {

#ifdef OMBRIX_VERSION
inline constexpr std::string_view Version = OMBRIX_VERSION;
#else
inline constexpr std::string_view Version = "dev";
#endif

// The release codename, set by the build like the version.
#ifdef OMBRIX_CODENAME
inline constexpr std::string_view Codename = OMBRIX_CODENAME;
#else
inline constexpr std::string_view Codename = "lumen";
#endif

}  // namespace engine::version

// The release this binary was built as, fixed at build time, and the block that the version
// command prints.
//
//   if (auto st = version::GetPrint(std::cout); !st) return st;
#pragma once

#include <ostream>
#include <string>

#include "platform/core/result.h"

namespace ombrix::cmd::ombrix::version {

struct Release {
  std::string Version{};  // "v0.1.0"
  std::string Codename{};
  std::string Toolchain{};  // the compiler and its version
  std::string BuildDate{};  // "2020-12-18_03:35:27PM"
  std::string OS{};         // "linux"
  std::string Arch{};       // "amd64"
};

// The values given to the build.
const Release& Current();

// Five lines, each value starting at column 15, without a newline after the last.
platform::core::Status GetPrint(std::ostream& out, const Release& release = Current());

}  // namespace ombrix::cmd::ombrix::version

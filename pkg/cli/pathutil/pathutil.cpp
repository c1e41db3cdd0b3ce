/*
 * Probes paths in order with stat, which follows symbolic links, so a dangling link counts as
 * missing.
 */
#include "pkg/cli/pathutil/pathutil.h"

#include <sys/stat.h>

namespace ombrix::cli::pathutil {

std::optional<std::string> Find(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace ombrix::cli::pathutil

// Find: the first of a list of paths that exists, for the places a socket may be found.
//
//   auto path = pathutil::Find({"/var/run/ombrix/cluster.sock", "/socket/cluster.sock"});
//   if (!path) return Failf("unable to find a valid socket");
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrix::cli::pathutil {

// The first path the file system knows (any kind of file); none when no path exists.
std::optional<std::string> Find(const std::vector<std::string>& paths);

}  // namespace ombrix::cli::pathutil

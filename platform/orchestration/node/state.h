// A node's directory: "state.json" (who the node is; its presence means saved state, so it is
// written only after a bootstrap or join succeeded) and the files beside it, each written
// whole through a temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::orchestration::node {

// The file whose presence in the node directory means saved state.
inline constexpr std::string_view kStateFile = "state.json";

struct SavedState {
  std::string node_id;
  std::string cluster_id;
  std::string role;  // "manager" or "worker"

  std::string Encode(std::string_view as_role) const;
  static core::Result<SavedState> Decode(const std::string& text);
};

core::Result<std::string> ReadFile(const std::filesystem::path& path);
core::Status WriteFile(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms mode);

}  // namespace platform::orchestration::node

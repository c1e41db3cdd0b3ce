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

// Creates `dir` and any missing parent, owner-only (0700). Only the directories made here get
// that mode: one that exists already, such as a shared /run or /tmp, keeps its own. Returns
// the topmost directory it made (empty when `dir` existed), so a failed start can remove it.
core::Result<std::filesystem::path> CreatePrivateDirectories(const std::filesystem::path& dir);

// Removes `dir` and its parents up to `top` while they are empty (a failed start undoing the
// directories it made); nothing when `top` is empty.
void RemoveEmptyDirectories(const std::filesystem::path& dir, const std::filesystem::path& top);

core::Result<std::string> ReadFile(const std::filesystem::path& path);
core::Status WriteFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

}  // namespace platform::orchestration::node

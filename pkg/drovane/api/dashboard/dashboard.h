// The dashboard's files, compiled into the program: lookups by path (no leading "/"; a
// backslash counts as "/"), the directory tree, and the read-only file system that the API's
// dashboard routes and "dashboard@internal" serve.
//
//   auto page = dashboard::Asset("index.html");
//   config.API->DashboardAssets = dashboard::Assets();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/static/dashboard_assets.h"
#include "platform/core/result.h"

namespace ombrix::drovane::api::dashboard {

struct bindataFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime;

  const std::string& Name() const { return name; }
  std::int64_t Size() const { return size; }
  std::uint32_t Mode() const { return mode; }
  std::chrono::system_clock::time_point ModTime() const { return modTime; }
  bool IsDir() const { return (mode & 0x80000000u) != 0; }
};

// The content, shared and never to be changed; fails with "Asset <path> not found".
platform::core::Result<std::string_view> Asset(std::string_view path);
// Fails with "AssetInfo <path> not found".
platform::core::Result<bindataFileInfo> AssetInfo(std::string_view path);
// The entry names of a directory ("" is the root), in no particular order; fails with
// "Asset <path> not found" for a file or an unknown path.
platform::core::Result<std::vector<std::string>> AssetDir(std::string_view path);

// The file system over the lookups above, made once.
std::shared_ptr<const ::engine::config::static_::DashboardAssets> Assets();

}  // namespace ombrix::drovane::api::dashboard

// The dashboard's files for the harness, read once from a directory (the harness is the engine
// alone and has no files of its own compiled in): every regular file below the directory, with
// its modification time, held in memory as the static API section's dashboard assets.
//
//   auto assets = LoadDashboardDirectory("pkg/drovane/api/dashboard/webui");
//   if (assets) static_config.API->DashboardAssets = *assets;
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/static/dashboard_assets.h"
#include "platform/core/result.h"

namespace engine::cmd::harness {

// Fails naming the directory when it cannot be read or holds no file.
platform::core::Result<std::shared_ptr<const config::static_::DashboardAssets>> LoadDashboardDirectory(
    const std::string& dir);

}  // namespace engine::cmd::harness

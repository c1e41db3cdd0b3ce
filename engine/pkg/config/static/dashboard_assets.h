// The dashboard's files as the static configuration's API section carries them: a read-only
// file system set by the program (never read from or written to a configuration source).
//
//   api.DashboardAssets = dashboard::Assets();
#pragma once

#include "platform/httpfs/fs.h"

namespace engine::config::static_ {

class DashboardAssets : public platform::httpfs::FileSystem {};

}  // namespace engine::config::static_

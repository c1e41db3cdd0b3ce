// The harness's provider: reads a dynamic configuration file (YAML, TOML or JSON by extension)
// and sends it under the provider name "harness" at start and whenever its content changes.
//
//   auto provider = std::make_shared<FileProvider>("dynamic.yaml");
//   ConfigurationWatcher watcher(pool, provider, 100ms, {"web"});
#pragma once

#include <chrono>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "platform/core/result.h"

namespace engine::cmd::harness {

inline constexpr std::string_view kProviderName = "harness";

// Reads and decodes a dynamic configuration file; the extension (.yaml, .yml, .toml, .json)
// picks the format.
platform::core::Result<config::dynamic::Configuration> ReadDynamicFile(const std::string& path);

class FileProvider final : public server::Provider {
 public:
  explicit FileProvider(std::string path, std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100))
      : path_(std::move(path)), pollInterval_(poll_interval) {}

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Polls the file in a task of `pool`; a file that does not decode is logged and skipped, so
  // the last good configuration stays applied.
  platform::core::Status Provide(server::MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "harness"; }
  platform::core::Result<std::string> SettingsJSON() const override;

 private:
  std::string path_;
  std::chrono::milliseconds pollInterval_;
};

}  // namespace engine::cmd::harness

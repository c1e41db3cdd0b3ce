// OmbrixProvider: the dynamic configuration that operators apply to the cluster (kept in the
// cluster's records by the dynamic configuration manager) as a provider of the controller's
// configuration watcher, under the provider name "ombrix". It reads the record at once and then
// every poll interval, and sends a configuration only when it differs from the one sent last.
//
//   auto p = std::make_shared<OmbrixProvider>(manager, 5s, logger);
//   ConfigurationWatcher watcher(pool, p, throttle, entryPoints);
//   watcher.Start();   // calls p->Provide(queue, pool)
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::drovane::provider {

using Configuration = ::engine::config::dynamic::Configuration;

inline constexpr std::string_view kOmbrixProviderName = "ombrix";

// Where the stored dynamic configuration is read from.
class DynamicConfigManager {
 public:
  virtual ~DynamicConfigManager() = default;
  // None (and no error) when nothing is stored.
  virtual platform::core::Result<std::optional<Configuration>> Get(const platform::core::Context& ctx) = 0;
};

// A configuration whose HTTP, TCP, TLS and UDP sections and their maps are all present and
// empty: what "nothing stored" is sent as, so that a deleted configuration removes its items.
Configuration EmptyConfiguration();

class OmbrixProvider final : public ::engine::server::Provider {
 public:
  OmbrixProvider(std::shared_ptr<DynamicConfigManager> manager, std::chrono::milliseconds pollInterval,
                 ::engine::log::Logger logger)
      : manager_(std::move(manager)), pollInterval_(pollInterval), logger_(std::move(logger)) {}

  platform::core::Status Init() override { return {}; }
  // Starts the polling loop in the pool and returns at once.
  platform::core::Status Provide(::engine::server::MessageChan& out, ::engine::safe::Pool& pool) override;
  std::string TypeName() const override { return std::string(kOmbrixProviderName); }
  platform::core::Result<std::string> SettingsJSON() const override;

  // One check: reads the stored configuration and sends it when it changed. Fails only when
  // the store cannot be read; the configuration sent last stays in effect then.
  platform::core::Status UpdateDynamic(const platform::core::Context& ctx, ::engine::server::MessageChan& out);

 private:
  std::shared_ptr<DynamicConfigManager> manager_;
  std::chrono::milliseconds pollInterval_;
  ::engine::log::Logger logger_;
  // Used by the polling task only.
  Configuration last_ = EmptyConfiguration();
};

}  // namespace ombrix::drovane::provider

// The internal provider: turns the engine static configuration into the dynamic configuration
// that exposes the program's internal services: routers that put the API, dashboard, debug,
// ping, REST and Prometheus handlers on their entry points, the empty services that declare
// them ("api", "dashboard", "ping", "rest", "prometheus", "noop"), the dashboard's two
// middlewares, one redirection router per entry point that asks for one, and one model per
// entry point with default middlewares or TLS settings. It sends that configuration once,
// under the name "internal", from within Provide.
//
//   auto internal = std::make_shared<drovane::Provider>(static_cfg);
//   aggregator.AddProvider(internal);
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/provider/provider.h"

namespace engine::provider::drovane {

inline constexpr std::string_view kProviderName = "internal";

class Provider final : public provider::Provider {
 public:
  // Keeps its own copy of the static configuration; it reads only that copy.
  explicit Provider(config::static_::Configuration static_cfg) : staticCfg_(std::move(static_cfg)) {}

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Builds the configuration, sends it (waiting while the queue is full, until the pool's
  // context ends) and returns; never fails and starts no task.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "drovane.Provider"; }
  // The provider has no settings of its own to show.
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

 private:
  config::dynamic::Configuration createConfiguration(const platform::core::Context& ctx) const;
  void apiConfiguration(config::dynamic::Configuration& cfg) const;
  void entryPointModels(config::dynamic::Configuration& cfg) const;
  void redirection(const platform::core::Context& ctx, config::dynamic::Configuration& cfg) const;
  platform::core::Result<std::string> getRedirectPort(const std::string& name,
                                                      const config::static_::RedirectEntryPoint& def) const;
  platform::core::Result<std::string> getEntryPointPort(const std::string& name,
                                                        const config::static_::RedirectEntryPoint& def) const;

  config::static_::Configuration staticCfg_;
};

}  // namespace engine::provider::drovane

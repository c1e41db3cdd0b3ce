// The file provider: reads the dynamic configuration from one TOML or YAML file, or from every
// such file of a directory tree (the first definition of a name in name order wins), renders
// each file as a template first ("normalize", "split" and the generic functions), reads the
// certificates it names into the configuration, and sends it under the name "file". With
// watching on, every change in the watched directory rebuilds and resends the whole
// configuration; a build that fails keeps the last configuration in force.
//
//   auto p = std::make_shared<file::Provider>(static_::FileProvider{.Watch = true, .Filename = "dyn.yaml"});
//   aggregator.AddProvider(p);   // the aggregator runs its Provide before any other provider's
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/provider.h"
#include "platform/core/context.h"

namespace engine::provider::file {

inline constexpr std::string_view kProviderName = "file";

class Provider final : public provider::Provider {
 public:
  explicit Provider(config::static_::FileProvider settings) : settings_(std::move(settings)) {}

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Registers the directory watcher when watching is on, builds the configuration (a build
  // failure, then a watcher failure, is returned, and nothing is sent or watched), sends the
  // first configuration, waiting until the queue takes it, and only then starts the watching
  // task: a change made meanwhile waits in the watcher and is built and sent after the first.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "file.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  // The configuration the settings describe, read anew from the files.
  platform::core::Result<config::dynamic::Configuration> BuildConfiguration(const platform::core::Context& ctx) const;

  const config::static_::FileProvider& Settings() const { return settings_; }

 private:
  config::static_::FileProvider settings_;
};

}  // namespace engine::provider::file

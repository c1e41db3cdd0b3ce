// ConfigurationWatcher: where dynamic configuration enters the engine. Its provider sends whole
// configurations tagged with the provider's name; the watcher drops empty ones and repeats,
// lets each provider through at most once per throttle duration (keeping only its newest
// configuration in waiting), merges the latest configuration of every provider, applies the
// entry-point models and calls its listeners in registration order. A listener that throws is
// logged with its name; the other listeners and later configurations are applied as usual.
//
//   ConfigurationWatcher w(pool, aggregator, 2s, {"web", "websecure"});
//   w.AddListener("routers", [&](const dynamic::Configuration& c) { factory.CreateRouters(c); });
//   w.Start();
//   ... pool.Stop(); w.Stop();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/safe/safe.h"
#include "engine/pkg/server/chan.h"
#include "platform/core/result.h"

namespace engine::server {

using MessageChan = Chan<config::dynamic::Message>;

// The provider contract the watcher drives: Provide sends whole configurations into `out` for
// as long as the provider runs, and fails when the provider cannot start.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual platform::core::Status Init() = 0;
  virtual platform::core::Status Provide(MessageChan& out, safe::Pool& pool) = 0;
  // The provider's type name and its settings as JSON, for the start line.
  virtual std::string TypeName() const = 0;
  virtual platform::core::Result<std::string> SettingsJSON() const = 0;
};

class ConfigurationWatcher {
 public:
  using Listener = std::function<void(const config::dynamic::Configuration&)>;

  ConfigurationWatcher(safe::Pool& pool, std::shared_ptr<Provider> provider,
                       std::chrono::nanoseconds providers_throttle_duration,
                       std::vector<std::string> default_entry_points);
  ~ConfigurationWatcher();
  ConfigurationWatcher(const ConfigurationWatcher&) = delete;
  ConfigurationWatcher& operator=(const ConfigurationWatcher&) = delete;

  // Register every listener before Start; the list has no lock. `name` identifies the listener
  // in the log when it fails.
  void AddListener(std::string name, Listener listener);
  // Starts the listening tasks in the pool, then the provider; returns at once.
  void Start();
  // Closes both queues; call after the pool has been stopped.
  void Stop();

 private:
  void ListenProviders(const platform::core::Context& ctx);
  void PreLoadConfiguration(const platform::core::Context& ctx, config::dynamic::Message message);
  void ThrottleProviderConfigReload(const platform::core::Context& ctx, std::shared_ptr<MessageChan> in);
  void ListenConfigurations(const platform::core::Context& ctx);
  void LoadMessage(config::dynamic::Message message);
  void StartProvider();

  std::shared_ptr<Provider> provider_;
  std::vector<std::string> defaultEntryPoints_;
  std::chrono::nanoseconds providersThrottleDuration_;
  safe::Safe<std::shared_ptr<const config::dynamic::Configurations>> currentConfigurations_;
  MessageChan configurationChan_{100};
  MessageChan configurationValidatedChan_{100};
  std::map<std::string, std::shared_ptr<MessageChan>> providerConfigUpdateMap_;
  struct namedListener {
    std::string name;
    Listener listener;
  };
  std::vector<namedListener> configurationListeners_;
  safe::Pool& routinesPool_;
};

// True when the message carries no configuration or one without any router, service or
// middleware map and without TLS material. Creates the absent TCP, HTTP and UDP sections of
// the message's configuration as empty records first.
bool IsEmptyConfiguration(config::dynamic::Configuration* conf);

}  // namespace engine::server

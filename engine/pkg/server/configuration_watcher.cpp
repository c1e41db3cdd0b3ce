/*
 * Moves provider configurations through a chain of pool tasks to the listeners. ListenProviders
 * drops empty messages and hands the others to a throttling task kept per provider name. That task
 * drops repeats and leaves the newest message in a slot, from which a second task feeds
 * configurationValidatedChan_ at the throttled pace. ListenConfigurations stores what arrives
 * under the provider's name, merges the stored configurations and calls the listeners. These tasks
 * use the watcher's own members, so the pool must have stopped before the watcher is destroyed.
 */
#include "engine/pkg/server/configuration_watcher.h"

#include <thread>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/server/aggregator.h"

namespace engine::server {

namespace dynamic = config::dynamic;
using platform::core::Context;

// The stored set starts as an empty map, not a null pointer, because LoadMessage reads it for the
// very first message. The pool is held by reference and must outlive the watcher.
ConfigurationWatcher::ConfigurationWatcher(safe::Pool& pool, std::shared_ptr<Provider> provider,
                                           std::chrono::nanoseconds providers_throttle_duration,
                                           std::vector<std::string> default_entry_points)
    : provider_(std::move(provider)),
      defaultEntryPoints_(std::move(default_entry_points)),
      providersThrottleDuration_(providers_throttle_duration),
      currentConfigurations_(std::make_shared<const dynamic::Configurations>(dynamic::Configurations::Empty())),
      routinesPool_(pool) {}

ConfigurationWatcher::~ConfigurationWatcher() = default;

void ConfigurationWatcher::AddListener(std::string name, Listener listener) {
  configurationListeners_.push_back({std::move(name), std::move(listener)});
}

void ConfigurationWatcher::Start() {
  routinesPool_.GoCtx([this](const Context& ctx) { ListenProviders(ctx); });
  routinesPool_.GoCtx([this](const Context& ctx) { ListenConfigurations(ctx); });
  StartProvider();
}

void ConfigurationWatcher::Stop() {
  configurationChan_.Close();
  configurationValidatedChan_.Close();
}

void ConfigurationWatcher::StartProvider() {
  std::string type = provider_->TypeName();
  std::string settings;
  if (auto json = provider_->SettingsJSON()) {
    settings = *json;
  } else {
    log::Debugf("Unable to marshal provider configuration {}: {}", type, json.error().What());
  }
  log::Infof("Starting provider {} {}", type, settings);
  // The shared pointer keeps the provider alive during its launch; the queue and the pool are
  // plain pointers that must stay valid until the task ends.
  auto provider = provider_;
  auto* chan = &configurationChan_;
  auto* pool = &routinesPool_;
  // In the pool, so that stopping the pool waits for the providers' launch too: a launch left
  // outside could start provider routines in a pool (and write to a channel) already gone.
  routinesPool_.GoCtx([provider, chan, pool, type](const Context&) {
    if (auto st = provider->Provide(*chan, *pool); !st) {
      log::Errorf("Error starting provider {}: {}", type, st.error().What());
    }
  });
}

void ConfigurationWatcher::ListenProviders(const Context& ctx) {
  while (true) {
    auto message = configurationChan_.Receive(ctx);
    if (!message) return;
    if (!message->Configuration) {
      log::WithoutContext()
          .WithField("providerName", message->ProviderName)
          .Debug("Received nil configuration from provider, skipping.");
      continue;
    }
    PreLoadConfiguration(ctx, std::move(*message));
  }
}

bool IsEmptyConfiguration(dynamic::Configuration* conf) {
  if (conf == nullptr) return true;
  // The sections must exist before the references below are taken. TLS is not created, hence its
  // separate presence test.
  if (!conf->TCP) conf->TCP.emplace();
  if (!conf->HTTP) conf->HTTP.emplace();
  if (!conf->UDP) conf->UDP.emplace();
  const auto& http = *conf->HTTP;
  const auto& tcp = *conf->TCP;
  const auto& udp = *conf->UDP;
  // IsNil tells an absent map from a present one without entries, and the latter counts as
  // content, so a provider can clear its routers by sending an empty map. HTTP models are not
  // looked at: a configuration holding nothing else is empty.
  bool http_empty = http.Routers.IsNil() && http.Services.IsNil() && http.Middlewares.IsNil();
  bool tls_empty =
      !conf->TLS || (conf->TLS->Certificates.IsNil() && conf->TLS->Options.IsNil() && conf->TLS->Stores.IsNil());
  bool tcp_empty = tcp.Routers.IsNil() && tcp.Services.IsNil();
  bool udp_empty = udp.Routers.IsNil() && udp.Services.IsNil();
  return http_empty && tls_empty && tcp_empty && udp_empty;
}

void ConfigurationWatcher::PreLoadConfiguration(const Context& ctx, dynamic::Message message) {
  auto logger = log::WithoutContext().WithField("providerName", message.ProviderName);
  // Copying and writing out a configuration can be costly, so it happens at debug level only, and
  // secrets are masked before the text reaches the log.
  if (log::GetLevel() == log::Level::kDebug && message.Configuration) {
    dynamic::Configuration copy = *message.Configuration;
    dynamic::MaskSecrets(copy);
    logger.Debugf("Configuration received from provider {}: {}", message.ProviderName,
                  config::parser::MarshalJSON(copy));
  }
  if (IsEmptyConfiguration(message.Configuration ? &*message.Configuration : nullptr)) {
    logger.Infof("Skipping empty Configuration for provider {}", message.ProviderName);
    return;
  }
  // The first message under a provider name creates its queue and throttling task; later ones find
  // them here. The map needs no lock, as only the ListenProviders task uses it.
  auto it = providerConfigUpdateMap_.find(message.ProviderName);
  if (it == providerConfigUpdateMap_.end()) {
    auto handover = std::make_shared<MessageChan>(0);
    it = providerConfigUpdateMap_.emplace(message.ProviderName, handover).first;
    routinesPool_.GoCtx([this, handover](const Context& c) { ThrottleProviderConfigReload(c, handover); });
  }
  // With capacity 0 this returns once the throttling task took the message. That task never waits
  // on its slot, so one throttled provider does not hold up the others. False means that the
  // context ended, which also ends the caller's loop.
  it->second->Send(std::move(message), ctx);
}

void ConfigurationWatcher::ThrottleProviderConfigReload(const Context& ctx, std::shared_ptr<MessageChan> in) {
  auto pending = std::make_shared<LatestSlot<dynamic::Message>>();
  auto throttle = providersThrottleDuration_;
  auto* validated = &configurationValidatedChan_;
  // Runs apart from the loop below so that the pause does not keep that loop from receiving: when
  // b, c and d arrive during the pause after a, they replace each other in the slot and only d
  // follows.
  routinesPool_.GoCtx([pending, throttle, validated](const Context& c) {
    while (true) {
      auto next = pending->Take(c);
      if (!next) return;
      if (!validated->Send(std::move(*next), c)) return;
      // The pause is not cut short by the context: a provider never gets through faster.
      std::this_thread::sleep_for(throttle);
    }
  });

  dynamic::Message previous;
  while (true) {
    auto next = in->Receive(ctx);
    if (!next) {
      pending->Close();
      return;
    }
    // Compares with the last message put in the slot, whether or not it got through: a, a, b, a
    // passes on a, b, a.
    if (*next == previous) {
      log::WithoutContext().WithField("providerName", next->ProviderName).Info("Skipping same configuration");
      continue;
    }
    // Copied before the move below, after which the message could no longer serve for the next
    // comparison.
    previous = next->DeepCopy();
    pending->Put(std::move(*next));
  }
}

void ConfigurationWatcher::ListenConfigurations(const Context& ctx) {
  while (true) {
    auto message = configurationValidatedChan_.Receive(ctx);
    if (!message) return;
    LoadMessage(std::move(*message));
  }
}

void ConfigurationWatcher::LoadMessage(dynamic::Message message) {
  // The other providers' configurations are copied; the message's own moves in, so that a
  // large configuration is not copied twice on its way.
  auto current = currentConfigurations_.Get();
  auto next = std::make_shared<dynamic::Configurations>(dynamic::Configurations::Empty());
  for (const auto& [name, conf] : *current) {
    if (name != message.ProviderName) (*next)[name] = conf;
  }
  (*next)[message.ProviderName] = std::move(message.Configuration);
  currentConfigurations_.Set(next);

  dynamic::Configuration merged = ApplyModel(MergeConfiguration(*next, defaultEntryPoints_));
  // One failing listener must not end this loop: no later configuration would ever be applied.
  for (const auto& [name, listener] : configurationListeners_) {
    safe::RunWithRecover([&] { listener(merged); },
                         [&](std::string_view caught) {
                           log::WithoutContext()
                               .WithField("listenerName", name)
                               .Errorf("Configuration listener {} failed: {}", name, caught);
                         });
  }
}

}  // namespace engine::server

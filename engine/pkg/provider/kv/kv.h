// The key-value provider: reads the dynamic configuration from the tree of keys below a root
// key of a key-value store ("drovane/http/routers/web/rule" = "Host(`a`)") and sends it whole,
// again after every change of the tree. One implementation serves the four store flavours
// (packages consul, etcd, redis, zk); each flavour's Init names its store type, its provider
// name and the backend that makes its store.
//
//   class Provider final : public kv::Provider {               // a flavour
//     Status Init() override { return kv::Provider::Init("etcdv3", "etcd", kvstore::etcdv3::New); }
//   };
//
// Provide probes the store until it answers (on the aggregator's launch task, so this holds
// back no other provider), sends the first configuration and starts the watch as a task of
// the pool; the watch rebuilds and sends on every change, and reconnects with back-off.
// Certificates and keys from a store must be PEM content: a file name in the tree would let
// whoever writes to the store make the proxy read local files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/provider.h"
#include "platform/core/context.h"
#include "platform/kvstore/store.h"

namespace engine::provider::kv {

// The fixed name below the root key whose existence the probe asks for; only whether the
// store answers matters.
inline constexpr std::string_view kProbeKeyName = "qmslkjdfmqlskdjfmqlksjazçueznbvbwzlkajzebvkwjdcqmlsfj";

// The client library's store behind a debug line per operation ("List: drovane"); the calls
// are forwarded unchanged.
class storeWrapper final : public platform::kvstore::Store {
 public:
  explicit storeWrapper(std::unique_ptr<platform::kvstore::Store> store) : store_(std::move(store)) {}

  platform::core::Result<bool> Exists(const platform::core::Context& ctx, const std::string& key) override;
  platform::core::Result<std::vector<platform::kvstore::KVPair>> List(const platform::core::Context& ctx,
                                                                      const std::string& prefix) override;
  platform::core::Status Put(const platform::core::Context& ctx, const std::string& key,
                             const std::string& value) override;
  platform::core::Status Delete(const platform::core::Context& ctx, const std::string& key) override;
  platform::core::Result<std::unique_ptr<platform::kvstore::Watch>> WatchTree(const platform::core::Context& ctx,
                                                                              const std::string& prefix) override;

 private:
  std::unique_ptr<platform::kvstore::Store> store_;
};

class Provider : public provider::Provider {
 public:
  explicit Provider(config::static_::KVProvider settings) : settings_(std::move(settings)) {}

  // Each flavour's Init calls the protected one below with its store type and provider name.
  using provider::Provider::Init;

  // Starts the probing, the first send and the watch (the probing on the caller's task).
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  // The settings with the password (and a client key given as content) masked.
  platform::core::Result<std::string> SettingsJSON() const override;

  const config::static_::KVProvider& Settings() const { return settings_; }
  const std::string& ProviderName() const { return providerName_; }
  const std::string& StoreType() const { return storeType_; }

  // The configuration of a new listing of the tree: decoded, its TLS material checked, and,
  // when the tree holds nothing at all, sections that are present and empty, so that emptying
  // the tree withdraws what the provider sent before.
  platform::core::Result<config::dynamic::Configuration> buildConfiguration(const platform::core::Context& ctx);

 protected:
  // Records the store type and provider name, then creates the store client through
  // `backend`; a failure is "failed to Connect to KV store: %w".
  platform::core::Status Init(std::string store_type, std::string provider_name,
                              const platform::kvstore::Backend& backend);

 private:
  platform::core::Status watchKv(const platform::core::Context& ctx, MessageChan& out);

  config::static_::KVProvider settings_;
  std::string storeType_;
  std::string providerName_;
  std::unique_ptr<platform::kvstore::Store> kvClient_;
};

// The probe key of a root key: "<root>/<kProbeKeyName>", its slashes cleaned.
std::string ProbeKey(std::string_view root_key);

}  // namespace engine::provider::kv

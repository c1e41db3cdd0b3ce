// The key-value provider on Consul KV (store type "consul"), sending as "consul"; its settings are
// the static configuration's "consul" section.
#pragma once

#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/kv/kv.h"

namespace engine::provider::kv::consul {

class Provider final : public kv::Provider {
 public:
  explicit Provider(config::static_::ConsulProvider settings) : kv::Provider(std::move(settings)) {}

  platform::core::Status Init() override;
  std::string TypeName() const override { return "consul.Provider"; }
};

}  // namespace engine::provider::kv::consul

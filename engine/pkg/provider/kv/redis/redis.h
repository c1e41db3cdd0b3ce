// The key-value provider on Redis (store type "redis"), sending as "redis"; its settings are the
// static configuration's "redis" section.
#pragma once

#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/kv/kv.h"

namespace engine::provider::kv::redis {

class Provider final : public kv::Provider {
 public:
  explicit Provider(config::static_::RedisProvider settings) : kv::Provider(std::move(settings)) {}

  platform::core::Status Init() override;
  std::string TypeName() const override { return "redis.Provider"; }
};

}  // namespace engine::provider::kv::redis

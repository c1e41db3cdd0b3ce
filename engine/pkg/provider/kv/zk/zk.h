// The key-value provider on ZooKeeper (store type "zk"), sending as "zookeeper"; its settings are
// the static configuration's "zooKeeper" section.
#pragma once

#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/kv/kv.h"

namespace engine::provider::kv::zk {

class Provider final : public kv::Provider {
 public:
  explicit Provider(config::static_::ZooKeeperProvider settings) : kv::Provider(std::move(settings)) {}

  platform::core::Status Init() override;
  std::string TypeName() const override { return "zk.Provider"; }
};

}  // namespace engine::provider::kv::zk

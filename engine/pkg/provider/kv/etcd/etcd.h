// The key-value provider on etcd version 3 (store type "etcdv3"), sending as "etcd"; its settings
// are the static configuration's "etcd" section.
#pragma once

#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/kv/kv.h"

namespace engine::provider::kv::etcd {

class Provider final : public kv::Provider {
 public:
  explicit Provider(config::static_::EtcdProvider settings) : kv::Provider(std::move(settings)) {}

  platform::core::Status Init() override;
  std::string TypeName() const override { return "etcd.Provider"; }
};

}  // namespace engine::provider::kv::etcd

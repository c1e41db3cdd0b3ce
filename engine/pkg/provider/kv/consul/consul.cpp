/*
 * Ties the shared key-value provider to the Consul store backend; the base does the rest.
 */
#include "engine/pkg/provider/kv/consul/consul.h"

#include "platform/kvstore/consul/consul.h"

namespace engine::provider::kv::consul {

platform::core::Status Provider::Init() {
  return kv::Provider::Init("consul", "consul", platform::kvstore::consul::New);
}

}  // namespace engine::provider::kv::consul

/*
 * Ties the shared key-value provider to the etcd v3 backend, reusing the base's logic.
 */
#include "engine/pkg/provider/kv/etcd/etcd.h"

#include "platform/kvstore/etcdv3/etcdv3.h"

namespace engine::provider::kv::etcd {

platform::core::Status Provider::Init() { return kv::Provider::Init("etcdv3", "etcd", platform::kvstore::etcdv3::New); }

}  // namespace engine::provider::kv::etcd

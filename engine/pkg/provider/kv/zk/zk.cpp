/*
 * Starts the shared key-value provider with ZooKeeper's constructor, type "zk" and name
 * "zookeeper".
 */
#include "engine/pkg/provider/kv/zk/zk.h"

#include "platform/kvstore/zookeeper/zookeeper.h"

namespace engine::provider::kv::zk {

platform::core::Status Provider::Init() {
  return kv::Provider::Init("zk", "zookeeper", platform::kvstore::zookeeper::New);
}

}  // namespace engine::provider::kv::zk

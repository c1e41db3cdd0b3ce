/*
 * Starts the shared key-value provider with the Redis store's constructor and its names.
 */
#include "engine/pkg/provider/kv/redis/redis.h"

#include "platform/kvstore/redis/redis.h"

namespace engine::provider::kv::redis {

platform::core::Status Provider::Init() { return kv::Provider::Init("redis", "redis", platform::kvstore::redis::New); }

}  // namespace engine::provider::kv::redis

// The Consul KV store, spoken to through Consul's HTTP API: "/v1/kv/<key>" to read, write and
// delete, "?recurse" to list a prefix, and blocking queries ("index", "wait") to watch one.
// Endpoints are "host:port" (or full URLs); a call goes to the endpoint that answered last and
// moves on when one cannot be reached. A Username and Password are sent as basic
// authentication (for a Consul behind an authenticating proxy); https with TLS settings.
//
//   auto store = consul::New({"127.0.0.1:8500"}, {.ConnectionTimeout = 3s});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kvstore/store.h"

namespace platform::kvstore::consul {

core::Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config);

}  // namespace platform::kvstore::consul

// The Redis store: each key of the tree is a plain string key ("SET", "MGET", "DEL"), listed
// with "SCAN"; a watch subscribes to the keyspace notifications of the keys below its prefix,
// and turns them on ("notify-keyspace-events") when the server has them off. hiredis formats
// the commands and parses the replies; the bytes go over a ServerConn, plain or TLS (the
// server's --tls-port) by the same path. Endpoints are "host:port", tried in order on every new
// connection; with a Password the connection authenticates ("AUTH", with the Username as ACL
// user when set).
//
//   auto store = redis::New({"127.0.0.1:6379"}, {.ConnectionTimeout = 3s});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kvstore/store.h"

namespace platform::kvstore::redis {

core::Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config);

}  // namespace platform::kvstore::redis

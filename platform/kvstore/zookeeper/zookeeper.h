// The ZooKeeper store, through the package's own client (client.h), over plain TCP or TLS (the
// server's secureClientPort) by the same path: each key is a znode ("drovane/http/routers/r/rule"
// is /drovane/http/routers/r/rule) whose data is the value; Put creates the parents (without
// data). A listing holds the nodes below the prefix that carry data: a node without data holds
// no value. ZooKeeper's watches fire once per node, so a watch sets one on every node of the
// tree and sets them again after each change or break of the session. Endpoints are
// "host:port", tried in turn; with a Username the session authenticates by digest
// ("user:password") and the nodes it creates are its own. Every call waits at most the
// connection timeout for the session to be connected; a session the server expired is
// replaced by a new one.
//
//   auto store = zookeeper::New({"127.0.0.1:2181"}, {.ConnectionTimeout = 3s});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kvstore/store.h"

namespace platform::kvstore::zookeeper {

core::Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config);

}  // namespace platform::kvstore::zookeeper

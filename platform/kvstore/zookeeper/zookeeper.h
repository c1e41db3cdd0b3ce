// The ZooKeeper store, through the multi-threaded ZooKeeper C client: each key is a znode
// ("drovane/http/routers/r/rule" is /drovane/http/routers/r/rule) whose data is the value;
// Put creates the parents (without data). A listing holds the nodes below the prefix that
// carry data: a node without data holds no value. ZooKeeper's watches fire once per node, so a watch sets one on every
// node of the tree and sets them again after each change. Endpoints are "host:port", all handed to the client, which
// picks and fails over by itself; with a Username the session authenticates by digest ("user:password") and the nodes
// it creates are its own. Every call waits at most the connection timeout for the session to be connected. The Debian
// client is built without TLS: a store with TLS settings is refused.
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

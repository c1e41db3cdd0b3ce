// The etcd (version 3) store, spoken to through etcd's JSON gateway: "/v3/kv/range",
// "/v3/kv/put", "/v3/kv/deleterange" and the streamed "/v3/watch", keys and values in base64.
// Endpoints are "host:port" (or full URLs); a call goes to the endpoint that answered last and
// moves on to the next one when it cannot be reached. With a Username every call carries a
// token from "/v3/auth/authenticate", fetched again when etcd no longer takes it.
//
//   auto store = etcdv3::New({"127.0.0.1:2379"}, {.Username = "ombrix", .Password = pw});
//   auto pairs = (*store)->List(ctx, "drovane");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kvstore/store.h"

namespace platform::kvstore::etcdv3 {

core::Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config);

}  // namespace platform::kvstore::etcdv3

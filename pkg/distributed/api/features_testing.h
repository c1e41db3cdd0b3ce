// Test helpers of the features protocol: node credentials signed by a fresh cluster CA, and
// running one coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/distributed/api/server.h"
#include "platform/orchestration/ca/ca.h"

namespace ombrix::distributed::api::testing {

// Credentials of a node of `root`'s cluster in `role`.
inline platform::orchestration::tunnel::Credentials NodeCredentials(const platform::orchestration::ca::RootCA& root,
                                                                    platform::orchestration::api::NodeRole role,
                                                                    const std::string& id) {
  namespace ca = platform::orchestration::ca;
  auto key = ca::NewPrivateKey();
  EXPECT_TRUE(key.has_value());
  auto csr = ca::CreateCSR(*key);
  EXPECT_TRUE(csr.has_value());
  auto cert = ca::SignCSR(root, *csr, {.node_id = id, .cluster_id = "cluster", .role = role});
  EXPECT_TRUE(cert.has_value());
  return {root.cert_pem, *cert, *key};
}

// Runs `make()` on a fresh loop of its own and returns its result.
template <typename F>
auto RunOnLoop(F make) {
  asio::io_context io;
  using R = typename decltype(make())::value_type;
  std::optional<R> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace ombrix::distributed::api::testing

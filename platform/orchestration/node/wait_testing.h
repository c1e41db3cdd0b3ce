// Waiting in the node tests for a cluster to converge: polls a condition every 100 ms for up to
// a minute; starts a node and waits until it is ready.
//
//   ASSERT_TRUE(Eventually([&] { return c.Leader() >= 0; }));
//   ASSERT_TRUE(StartAndWait(node));
#pragma once

#include <chrono>
#include <thread>

#include "platform/core/context.h"
#include "platform/orchestration/node/node.h"

namespace platform::orchestration::node {

// Whether `f()` holds within `limit`, polled every 100 ms.
template <typename F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

// Starts `n` and waits until it is ready, for up to `limit`.
inline core::Status StartAndWait(Node& n, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), limit);
  auto st = n.Start(ctx);
  if (st) st = n.WaitReady(ctx);
  cancel();
  return st;
}

}  // namespace platform::orchestration::node

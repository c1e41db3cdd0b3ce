// Waiting in the node tests for a cluster to converge: polls a condition every 100 ms for up to
// a minute.
//
//   ASSERT_TRUE(Eventually([&] { return c.Leader() >= 0; }));
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace platform::orchestration::node

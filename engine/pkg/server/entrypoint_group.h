// What the TCP and the UDP entry-point groups do alike: start every entry point on a thread of
// its own, and shut them all down at once, each with its name in the log context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/log/log.h"
#include "platform/core/context.h"

namespace engine::server::detail {

inline void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

template <typename EntryPoint>
void StartEach(const std::map<std::string, std::unique_ptr<EntryPoint>>& eps, std::vector<std::thread>& threads) {
  for (const auto& [name, ep] : eps) {
    threads.emplace_back([name = name, ep = ep.get()] {
      ep->Start(log::With(platform::core::Context(), log::Str("entryPointName", name)));
    });
  }
}

// Returns once every entry point has shut down and its Start has returned; the shutdowns run
// in parallel so that the grace periods overlap instead of adding up. Waiting for the Start
// threads matters: an accept loop ends on a wake-up its close queues on the loop, which may
// still be queued when the shutdown completes, and a loop stopped right after Stop would then
// never run it.
template <typename EntryPoint>
void ShutdownEach(const std::map<std::string, std::unique_ptr<EntryPoint>>& eps, std::vector<std::thread>& started) {
  std::vector<std::thread> stops;
  for (const auto& [name, ep] : eps) {
    stops.emplace_back([name = name, ep = ep.get()] {
      auto ctx = log::With(platform::core::Context(), log::Str("entryPointName", name));
      ep->Shutdown(ctx);
      log::FromContext(ctx).Debugf("Entry point {} closed", name);
    });
  }
  for (auto& t : stops) t.join();
  JoinAll(started);
}

}  // namespace engine::server::detail

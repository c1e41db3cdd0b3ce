// ThrottleFirstCall: wraps a configuration listener so that the burst of configurations that
// arrives while the providers start (before `deadline`) collapses into its last one, applied at
// the deadline; later calls are applied at once. The returned listener never blocks its
// caller: every call runs on a thread of its own.
//
// Calls are numbered in the order they are made, and a configuration older than one already
// handed to the wrapped listener is dropped, so the newest configuration is always the one
// that ends up applied, whatever order the threads run in.
//
//   watcher.AddListener("ingress", ThrottleFirstCall(apply, Clock::now() + 2s));
#pragma once

#include <chrono>
#include <functional>

#include "engine/pkg/config/dynamic/config.h"

namespace ombrix::service {

using DynamicListener = std::function<void(const engine::config::dynamic::Configuration&)>;

DynamicListener ThrottleFirstCall(DynamicListener listener, std::chrono::steady_clock::time_point deadline);

}  // namespace ombrix::service

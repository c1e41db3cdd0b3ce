// Bridges between Context and Asio coroutines.
//
//   co_await AsyncWaitDone(ctx);                         // until ctx is cancelled
//   if (!co_await AsyncSleep(ctx, 5s)) co_return;        // false: cancelled while sleeping
#pragma once

#include <chrono>

#include "platform/asio/asio.h"
#include "platform/core/context.h"

namespace platform::core {

// Completes when `ctx` is done (at once when it already is).
asio::awaitable<void> AsyncWaitDone(Context ctx);

// Sleeps for `d` unless `ctx` ends first; returns true when the full time passed.
asio::awaitable<bool> AsyncSleep(Context ctx, std::chrono::steady_clock::duration d);

}  // namespace platform::core

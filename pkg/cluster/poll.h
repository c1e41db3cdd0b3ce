// The polling wait of node start-ups: one attempt at once, then one per interval (1 s), until
// an attempt succeeds or the context ends.
//
//   auto st = cluster::Poll(ctx, [&] { return tryOnce(); });
//
// Runs on the caller's thread; `op` is called there too.
#pragma once

#include <chrono>
#include <functional>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::cluster {

struct PollOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Give up with the last attempt's error, instead of waiting into the deadline, once less
  // than one interval is left before the context's deadline.
  bool stop_short_of_deadline = false;
};

// The first success; the last attempt's error when the context had already ended when a wait
// would begin (or, with stop_short_of_deadline, too little time was left, or its deadline
// passed during the wait); the context's error when it ended during a wait.
platform::core::Status Poll(const platform::core::Context& ctx, const std::function<platform::core::Status()>& op,
                            PollOptions options = {});

}  // namespace ombrix::cluster

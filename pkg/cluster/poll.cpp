#include "pkg/cluster/poll.h"

namespace ombrix::cluster {

using platform::core::Context;
using platform::core::Failure;
using platform::core::Status;

Status Poll(const Context& ctx, const std::function<Status()>& op, PollOptions options) {
  for (;;) {
    Status st = op();
    if (st) return st;
    if (ctx.Done()) return st;
    if (options.stop_short_of_deadline) {
      if (auto deadline = ctx.Deadline(); deadline && *deadline - Context::Clock::now() < options.interval) {
        return st;
      }
    }
    if (!ctx.WaitFor(options.interval)) continue;
    // A wait that began with more than an interval left can still end at the deadline when
    // the thread wakes late (a busy machine): the attempt's error says more there too.
    if (options.stop_short_of_deadline && ctx.Err()->What() == platform::core::kDeadlineExceeded) return st;
    return Failure(*ctx.Err());
  }
}

}  // namespace ombrix::cluster

/*
 * Computes growing, randomized waits and repeats an operation until it succeeds, the back-off
 * stops or the context ends. Retry resets the back-off first and asks it for a wait after each
 * failure. The interval and start time live in the back-off object, so concurrent retries need one
 * each.
 */
#include "platform/backoff/backoff.h"

#include <algorithm>

namespace platform::backoff {

ExponentialBackOff::ExponentialBackOff(Settings settings, ClockFn clock)
    : settings_(settings),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })),
      rng_(std::random_device{}()) {
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = settings_.initial_interval;
  start_ = clock_();
}

Duration ExponentialBackOff::GetElapsedTime() const { return std::chrono::duration_cast<Duration>(clock_() - start_); }

Duration ExponentialBackOff::NextBackOff() {
  if (settings_.max_elapsed_time != Duration::zero() && GetElapsedTime() > settings_.max_elapsed_time) {
    return kStop;
  }
  const double current = static_cast<double>(current_.count());
  const double delta = settings_.randomization_factor * current;
  // With the defaults, the first wait is drawn from 250 to 750 ms around the 500 ms interval.
  std::uniform_real_distribution<double> dist(current - delta, current + delta);
  const auto next = Duration(static_cast<Duration::rep>(delta == 0 ? current : dist(rng_)));

  const double max = static_cast<double>(settings_.max_interval.count());
  // Comparing before multiplying keeps the product within the cap: with the defaults, 40 s or more
  // goes straight to 60 s. The cap binds the interval, not the randomized wait, which can approach
  // 90 s.
  if (current >= max / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(current * settings_.multiplier));
  }
  return next;
}

core::Status Retry(const core::Context& ctx, const Operation& op, BackOff& backoff, const Notify& notify) {
  backoff.Reset();
  for (;;) {
    if (auto err = ctx.Err()) return core::Failure(*err);
    auto status = op();
    if (status) return status;
    Duration wait = backoff.NextBackOff();
    if (wait == kStop) return status;
    if (notify) notify(status.error(), wait);
    if (ctx.WaitFor(wait)) return core::Failure(*ctx.Err());
  }
}

}  // namespace platform::backoff

// Exponential and constant back-off, and a retry loop over them.
//
//   ExponentialBackOff b;                 // 500ms initial, x1.5, max 60s, 15 min in all
//   auto status = Retry(ctx, op, b, [](const Error& e, Duration wait) { log(e, wait); });
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::backoff {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// The back-off's own word that no further attempt should be made.
inline constexpr Duration kStop = Duration(-1);

class BackOff {
 public:
  virtual ~BackOff() = default;
  // The wait before the next attempt, or kStop.
  virtual Duration NextBackOff() = 0;
  virtual void Reset() = 0;
};

class ExponentialBackOff : public BackOff {
 public:
  struct Settings {
    Duration initial_interval = std::chrono::milliseconds(500);
    double randomization_factor = 0.5;
    double multiplier = 1.5;
    Duration max_interval = std::chrono::seconds(60);
    // Zero: never stop.
    Duration max_elapsed_time = std::chrono::minutes(15);
  };
  using ClockFn = std::function<Clock::time_point()>;

  ExponentialBackOff() : ExponentialBackOff(Settings{}) {}
  explicit ExponentialBackOff(Settings settings, ClockFn clock = nullptr);

  Duration NextBackOff() override;
  // Current interval back to the initial one, start time now.
  void Reset() override;
  Duration GetElapsedTime() const;
  Duration CurrentInterval() const { return current_; }

  Settings& settings() { return settings_; }

 private:
  Settings settings_;
  ClockFn clock_;
  Duration current_;
  Clock::time_point start_;
  std::mt19937_64 rng_;
};

class ConstantBackOff : public BackOff {
 public:
  explicit ConstantBackOff(Duration interval) : interval_(interval) {}
  Duration NextBackOff() override { return interval_; }
  void Reset() override {}

 private:
  Duration interval_;
};

using Operation = std::function<core::Status()>;
using Notify = std::function<void(const core::Error&, Duration wait)>;

// Calls `op` until it succeeds, the back-off says stop (the last error is returned), or `ctx`
// ends (its error is returned). `notify` hears every failed attempt with the wait that follows.
core::Status Retry(const core::Context& ctx, const Operation& op, BackOff& backoff, const Notify& notify = nullptr);

}  // namespace platform::backoff

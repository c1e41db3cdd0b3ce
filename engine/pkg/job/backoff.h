// BackOff for jobs that run for a long time (provider watch loops): an exponential back-off
// that never stops, and starts again from its initial interval once a job has run for at least
// MinJobInterval.
//
//   job::BackOff b(platform::backoff::ExponentialBackOff{});
//   auto wait = b.NextBackOff();
#pragma once

#include "platform/backoff/backoff.h"

namespace engine::job {

class BackOff : public platform::backoff::BackOff {
 public:
  // Takes `exponential` with its maximum elapsed time set to zero (no limit).
  explicit BackOff(platform::backoff::ExponentialBackOff exponential);

  platform::backoff::Duration NextBackOff() override;
  void Reset() override { exponential_.Reset(); }
  platform::backoff::Duration GetElapsedTime() const { return exponential_.GetElapsedTime(); }

  platform::backoff::Duration MinJobInterval = std::chrono::seconds(30);

 private:
  platform::backoff::ExponentialBackOff exponential_;
};

// NewBackOff of the callers: the exponential back-off with the engine's usual settings.
BackOff NewBackOff(platform::backoff::ExponentialBackOff exponential = {});

}  // namespace engine::job

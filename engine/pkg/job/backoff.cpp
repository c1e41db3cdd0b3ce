/*
 * Wraps an exponential back-off so that elapsed time restarts it instead of ending it.
 */
#include "engine/pkg/job/backoff.h"

namespace engine::job {

BackOff::BackOff(platform::backoff::ExponentialBackOff exponential) : exponential_(std::move(exponential)) {
  exponential_.settings().max_elapsed_time = platform::backoff::Duration::zero();
}

platform::backoff::Duration BackOff::NextBackOff() {
  // Runs before the interval is drawn, so the wait returned now already starts over.
  if (exponential_.GetElapsedTime() >= MinJobInterval) exponential_.Reset();
  return exponential_.NextBackOff();
}

BackOff NewBackOff(platform::backoff::ExponentialBackOff exponential) { return BackOff(std::move(exponential)); }

}  // namespace engine::job

// StopWithin: stops a pool and says so when its tasks take longer than a bound to end; the wait
// goes on after that, so that no task of the pool still runs when the caller goes on (a
// controller's next run must not meet writes of the last one).
//
//   safe::StopWithin(pool, 10s, [&] { logger.Error("unable to stop the mesh controller"); });
#pragma once

#include <chrono>
#include <functional>

#include "engine/pkg/safe/pool.h"

namespace engine::safe {

// Pool::Stop, calling `late` once on the calling thread when the tasks have not all ended
// within `bound`.
void StopWithin(Pool& pool, std::chrono::milliseconds bound, const std::function<void()>& late);

}  // namespace engine::safe

/*
 * Runs Pool::Stop on a helper thread so that the caller can time it.
 */
#include "engine/pkg/safe/stop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace engine::safe {

void StopWithin(Pool& pool, std::chrono::milliseconds bound, const std::function<void()>& late) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    pool.Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, bound, [&] { return stopped; });
  }
  // `mu` is released by now, so the stopper can finish while `late` runs.
  if (!in_time) late();
  stopper.join();
}

}  // namespace engine::safe

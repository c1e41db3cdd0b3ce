// RateLimitingQueue: a de-duplicating work queue of text items. An item added while it waits is
// not added twice; one added while a worker holds it is handed out again once the worker is
// Done with it. A failed item goes back with AddRateLimited, after the larger of a per-item
// exponential delay (base × 2^failures, capped) and the delay of one token bucket shared by all
// put-backs.
//
//   RateLimitingQueue q({});
//   q.Add("shop/web");
//   auto item = q.Get();           // blocks; none once shut down
//   ... q.AddRateLimited(*item) on failure, else q.Forget(*item);
//   q.Done(*item);
//
// Safe for use from any thread; a thread of its own delays the put-backs until ShutDown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/ratelimit/token_bucket.h"

namespace mesh::k8s {

struct RateLimitOptions {
  std::chrono::nanoseconds BaseDelay = std::chrono::milliseconds(5);
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(1000);
  double QPS = 10;
  int64_t Burst = 100;
};

class RateLimitingQueue {
 public:
  explicit RateLimitingQueue(RateLimitOptions options);
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const std::string& item);
  // The next item, waiting for one; none once the queue is shut down.
  std::optional<std::string> Get();
  void Done(const std::string& item);
  void AddRateLimited(const std::string& item);
  // Forgets the item's failures.
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item) const;
  // The delay AddRateLimited would give the item now (and counts it as a failure).
  std::chrono::nanoseconds When(const std::string& item);
  void ShutDown();
  bool ShuttingDown() const;
  std::size_t Len() const;

 private:
  void AddAfter(const std::string& item, std::chrono::nanoseconds delay);
  void DelayLoop();

  RateLimitOptions options_;
  platform::ratelimit::TokenBucket bucket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string> dirty_;
  std::set<std::string> processing_;
  std::map<std::string, int> failures_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> waiting_;
  std::condition_variable waitingCv_;
  bool shuttingDown_ = false;
  std::thread delayThread_;
};

}  // namespace mesh::k8s

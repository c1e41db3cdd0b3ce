/*
 * Hands out text items to workers and puts failed ones back after a delay. dirty_ holds items that
 * need work, queue_ those of them ready to be handed out, and processing_ those a worker holds.
 * AddRateLimited stores an item in waiting_ with its due time, and DelayLoop, on its own thread,
 * passes it to Add when that time comes. mu_ guards all of these and the failure counts.
 */
#include "mesh/pkg/k8s/workqueue.h"

#include <algorithm>

namespace mesh::k8s {

// The thread starts in the initialiser list; delayThread_ is declared last, so the members
// DelayLoop uses exist by then.
RateLimitingQueue::RateLimitingQueue(RateLimitOptions options)
    : options_(options), bucket_(options.QPS, options.Burst), delayThread_([this] { DelayLoop(); }) {}

RateLimitingQueue::~RateLimitingQueue() {
  // Has to come before join, since DelayLoop ends only on shuttingDown_.
  ShutDown();
  delayThread_.join();
}

void RateLimitingQueue::Add(const std::string& item) {
  std::lock_guard l(mu_);
  if (shuttingDown_ || dirty_.contains(item)) return;
  dirty_.insert(item);
  if (processing_.contains(item)) return;  // handed out again after Done
  queue_.push_back(item);
  cv_.notify_one();
}

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock l(mu_);
  // Items still queued at shutdown are handed out first; nullopt follows once the queue is empty.
  cv_.wait(l, [&] { return !queue_.empty() || shuttingDown_; });
  if (queue_.empty()) return std::nullopt;
  auto item = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(item);
  // Cleared at hand-out, so an Add during the work marks the item again and Done requeues it.
  dirty_.erase(item);
  return item;
}

void RateLimitingQueue::Done(const std::string& item) {
  std::lock_guard l(mu_);
  processing_.erase(item);
  if (dirty_.contains(item)) {
    queue_.push_back(item);
    cv_.notify_one();
  }
}

std::chrono::nanoseconds RateLimitingQueue::When(const std::string& item) {
  int n = 0;
  {
    std::lock_guard l(mu_);
    n = failures_[item]++;
  }
  // 5 ms × 2^n, capped; the exponent is bounded so the shift cannot overflow.
  std::chrono::nanoseconds backoff = options_.MaxDelay;
  // With the default options n = 17 gives 655.36 s, and n = 18 gives 1310.72 s, which is cut to
  // 1000 s.
  if (n < 40) backoff = std::min(options_.MaxDelay, options_.BaseDelay * (int64_t{1} << n));
  return std::max(backoff, bucket_.Reserve().delay);
}

void RateLimitingQueue::AddRateLimited(const std::string& item) { AddAfter(item, When(item)); }

void RateLimitingQueue::Forget(const std::string& item) {
  std::lock_guard l(mu_);
  failures_.erase(item);
}

int RateLimitingQueue::NumRequeues(const std::string& item) const {
  std::lock_guard l(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

void RateLimitingQueue::AddAfter(const std::string& item, std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return Add(item);
  std::lock_guard l(mu_);
  if (shuttingDown_) return;
  waiting_.emplace(std::chrono::steady_clock::now() + delay, item);
  waitingCv_.notify_one();
}

void RateLimitingQueue::DelayLoop() {
  std::unique_lock l(mu_);
  while (!shuttingDown_) {
    if (waiting_.empty()) {
      waitingCv_.wait(l);
      continue;
    }
    auto first = waiting_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A newly added item also ends this wait, and the loop then looks at the earliest entry
      // again.
      waitingCv_.wait_until(l, first->first);
      continue;
    }
    std::string item = first->second;
    waiting_.erase(first);
    // Add locks mu_ itself, so holding it here would deadlock.
    l.unlock();
    Add(item);
    l.lock();
  }
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard l(mu_);
  shuttingDown_ = true;
  cv_.notify_all();
  waitingCv_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard l(mu_);
  return shuttingDown_;
}

std::size_t RateLimitingQueue::Len() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace mesh::k8s

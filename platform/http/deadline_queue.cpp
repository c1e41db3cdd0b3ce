#include "platform/http/deadline_queue.h"

namespace platform::http::internal {

asio::execution_context::id DeadlineQueue::id;

DeadlineQueue& DeadlineQueue::Of(const asio::any_io_executor& ex) {
  return asio::use_service<DeadlineQueue>(asio::query(ex, asio::execution::context));
}

void DeadlineQueue::Schedule(Entry& entry, Clock::time_point when, const asio::any_io_executor& ex) {
  entry.unlink();
  entry.when_ = when;
  set_.insert(entry);
  if (!timer_) timer_.emplace(ex);
  if (when < armed_) Arm(when);
}

// One wait at a time: moving the expiry cancels the wait before it, whose completion is ignored.
void DeadlineQueue::Arm(Clock::time_point when) {
  armed_ = when;
  timer_->expires_at(when);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Fire();
  });
}

void DeadlineQueue::Fire() {
  armed_ = Clock::time_point::max();
  const auto now = Clock::now();
  // Each entry leaves before it is told, so that it may schedule itself again or go away.
  while (!set_.empty() && set_.begin()->when_ <= now) {
    Entry& entry = *set_.begin();
    set_.erase(set_.begin());
    entry.OnDeadline();
  }
  if (!set_.empty() && set_.begin()->when_ < armed_) Arm(set_.begin()->when_);
}

// The loop is going away: entries destroyed later (with the operations that own them) must
// not reach back into the set.
void DeadlineQueue::shutdown() {
  set_.clear();
  timer_.reset();
  armed_ = Clock::time_point::max();
}

}  // namespace platform::http::internal

// The deadlines of the connections of one event loop, in one ordered set under one timer: a
// connection's deadline costs it no timer object, no pending timer operation and no
// allocation, which an idle keep-alive connection would otherwise keep for as long as it idles.
//
//   class Conn : public DeadlineQueue::Entry { void OnDeadline() override { ... } };
//   auto& deadlines = DeadlineQueue::Of(ex);
//   deadlines.Schedule(conn, Clock::now() + 30s);  // OnDeadline runs on the loop then
//   deadlines.Cancel(conn);                         // or the entry is destroyed
//
// Everything runs on the loop's own thread: the queue is not locked.
#pragma once

#include <boost/intrusive/set.hpp>
#include <chrono>
#include <optional>

#include "platform/asio/asio.h"

namespace platform::http::internal {

class DeadlineQueue final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using Hook = boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>,
                                               boost::intrusive::optimize_size<true>>;

  // What the queue holds; leaves the queue when destroyed.
  class Entry : public Hook {
   public:
    // Runs on the loop once the scheduled time has passed; the entry is out of the queue then.
    virtual void OnDeadline() = 0;
    bool Scheduled() const { return is_linked(); }
    // The time it is scheduled for (meaningful while Scheduled).
    Clock::time_point When() const { return when_; }

   protected:
    Entry() = default;
    ~Entry() = default;

   private:
    friend class DeadlineQueue;
    Clock::time_point when_{};
  };

  static asio::execution_context::id id;
  explicit DeadlineQueue(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The queue of the loop `ex` runs on.
  static DeadlineQueue& Of(const asio::any_io_executor& ex);

  // Schedules `entry` (again) for `when`, on the loop of `ex`.
  void Schedule(Entry& entry, Clock::time_point when, const asio::any_io_executor& ex);
  void Cancel(Entry& entry) { entry.unlink(); }

 private:
  struct ByWhen {
    bool operator()(const Entry& a, const Entry& b) const { return a.when_ < b.when_; }
  };
  using Set =
      boost::intrusive::multiset<Entry, boost::intrusive::compare<ByWhen>, boost::intrusive::constant_time_size<false>>;

  void shutdown() override;
  void Arm(Clock::time_point when);
  void Fire();

  Set set_;
  std::optional<asio::steady_timer> timer_;  // made with the first entry's executor
  Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace platform::http::internal

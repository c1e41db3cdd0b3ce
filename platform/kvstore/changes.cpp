/*
 * Carries change notices from a backend's thread to a reader as a counter and an end marker under
 * one mutex, and runs the backend's loop on its own thread. Start blocks until the loop reports or
 * returns, and the loop's return closes the queue.
 */
#include "platform/kvstore/changes.h"

#include <future>

namespace platform::kvstore {

void ChangeQueue::Notify() {
  std::lock_guard lock(mu_);
  if (end_) return;
  ++pending_;
  cv_.notify_all();
}

void ChangeQueue::Close(WatchEvent how) {
  std::lock_guard lock(mu_);
  if (!end_) end_ = how;
  cv_.notify_all();
}

WatchEvent ChangeQueue::Next(const core::Context& ctx) {
  // The callback takes the mutex so that its wake-up cannot fall between the waiter's check and
  // its sleep. It is registered before the lock below, which is also released first.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ > 0 || end_ || ctx.Done(); });
  if (ctx.Done()) return WatchEvent::kStopped;
  // Pending changes go before the end marker, so Close loses none.
  if (pending_ > 0) {
    --pending_;
    return WatchEvent::kChanged;
  }
  return *end_;
}

core::Result<std::unique_ptr<Watch>> ThreadWatch::Start(const core::Context& ctx, Loop loop) {
  std::unique_ptr<ThreadWatch> watch(new ThreadWatch());
  auto [child, cancel] = core::WithCancel(ctx);
  watch->cancel_ = std::move(cancel);
  struct Handshake {
    std::mutex mu;
    bool told = false;
    std::promise<core::Status> result;
    // True for the first word, which is the one that counts.
    bool Tell(const core::Status& st) {
      std::lock_guard lock(mu);
      if (told) return false;
      told = true;
      result.set_value(st);
      return true;
    }
  };
  auto handshake = std::make_shared<Handshake>();
  auto told = handshake->result.get_future();
  watch->thread_ = std::thread([child = std::move(child), loop = std::move(loop), queue = watch->queue_, handshake] {
    // The callback refers to this thread's locals, so the loop must not keep it after returning.
    loop(child, *queue, [&](const core::Status& st) {
      // Queued before Start returns, so the reader's first Next sees it.
      std::lock_guard lock(handshake->mu);
      if (handshake->told) return;
      if (st) queue->Notify();
      handshake->told = true;
      handshake->result.set_value(st);
    });
    queue->Close(child.Done() ? WatchEvent::kStopped : WatchEvent::kClosed);
    // Answers for a loop that returned without reporting; otherwise Start would wait forever.
    handshake->Tell(child.Done() ? core::Status(core::Failure(*child.Err()))
                                 : core::Failf("the watch ended before it was in place"));
  });
  core::Status st = told.get();
  if (!st) return core::Failure(st.error());  // the destructor joins the thread
  return std::unique_ptr<Watch>(std::move(watch));
}

ThreadWatch::~ThreadWatch() {
  // Cancel comes before join, which waits for the loop to notice and return.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform::kvstore

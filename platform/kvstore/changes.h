// ChangeQueue: the notifications a backend's watch hands to its reader, as a count of changes
// not yet taken and the way the watch ended. ThreadWatch: a Watch whose backend loop runs on a
// thread of its own, stopped and joined when the watch is destroyed.
//
//   auto watch = ThreadWatch::Start(ctx, [](const Context& c, ChangeQueue& q, const Ready& ready) {
//     if (auto st = subscribe(c); !st) return ready(st);
//     ready(Ok());                     // Start returns the watch, with one kChanged queued
//     while (waitForChange(c)) q.Notify();
//   });
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kvstore/store.h"

namespace platform::kvstore {

// Shared by the backend's producer (any thread) and the reader.
class ChangeQueue {
 public:
  void Notify();
  // The watch is over: the reader gets the changes still pending, then `how` (kClosed or
  // kStopped). Only the first call counts.
  void Close(WatchEvent how);
  // A pending change, else the way the watch ended, else waits; kStopped when `ctx` ends first.
  WatchEvent Next(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  std::optional<WatchEvent> end_;
};

class ThreadWatch final : public Watch {
 public:
  // The loop tells once whether the watch is in place (the first call counts).
  using Ready = std::function<void(const core::Status&)>;
  using Loop = std::function<void(const core::Context&, ChangeQueue&, const Ready&)>;

  // Runs the loop on a new thread with a child of `ctx` (ended when the watch is destroyed)
  // and waits until it is ready: then the watch, with one change queued, or the loop's error
  // (the thread joined). When the loop returns, the queue is closed: kStopped if its context
  // ended, kClosed otherwise.
  static core::Result<std::unique_ptr<Watch>> Start(const core::Context& ctx, Loop loop);
  ~ThreadWatch() override;
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  WatchEvent Next(const core::Context& ctx) override { return queue_->Next(ctx); }

 private:
  ThreadWatch() = default;

  std::shared_ptr<ChangeQueue> queue_ = std::make_shared<ChangeQueue>();
  core::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace platform::kvstore

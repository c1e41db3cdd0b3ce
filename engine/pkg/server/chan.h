// Queues between the configuration watcher's threads: Chan is a first-in first-out queue with
// room for `capacity` items (0: a send waits until a receiver took the item); LatestSlot holds
// at most one item, and a put replaces one still waiting. Waits end when the context ends.
//
//   Chan<Message> q(100);
//   q.Send(msg, ctx);                  // false once closed or ctx ended
//   std::optional<Message> m = q.Receive(ctx);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/context.h"

namespace engine::server {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or, without room, for a receiver to take the item). False when the queue
  // is closed or the context ended first; an item whose send returned false is never received.
  bool Send(T value, const platform::core::Context& ctx = {}) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || items_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_ || ctx.Done()) return false;
    const std::uint64_t ticket = ++pushed_;
    items_.push_back({ticket, std::move(value)});
    cv_.notify_all();
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return lastTaken_ >= ticket || closed_ || ctx.Done(); });
      if (lastTaken_ >= ticket) return true;
      // Given up: the item leaves the queue, so that no receiver gets what the sender reports
      // as not sent. Items are taken in order, so it is still waiting.
      std::erase_if(items_, [&](const auto& item) { return item.first == ticket; });
      return false;
    }
    return true;
  }

  // The next item; none when the queue is closed and drained, or the context ended.
  std::optional<T> Receive(const platform::core::Context& ctx = {}) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (ctx.Done() || items_.empty()) return std::nullopt;
    auto [ticket, v] = std::move(items_.front());
    items_.pop_front();
    lastTaken_ = ticket;
    cv_.notify_all();
    return std::move(v);
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;  // with the ticket of their send, in order
  std::uint64_t pushed_ = 0;
  std::uint64_t lastTaken_ = 0;  // the ticket of the item received last
  bool closed_ = false;
};

template <typename T>
class LatestSlot {
 public:
  // Never waits; replaces an item still waiting.
  void Put(T value) {
    std::lock_guard l(mu_);
    item_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> Take(const platform::core::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return item_.has_value() || closed_ || ctx.Done(); });
    if (ctx.Done() || !item_) return std::nullopt;
    std::optional<T> v = std::move(item_);
    item_.reset();
    return v;
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> item_;
  bool closed_ = false;
};

}  // namespace engine::server

// Safe<T>: one shared value behind a read-write lock; Get returns a copy, Set replaces the value
// whole. For T = std::shared_ptr<U> (handlers, routers, certificate sets) it is an atomic
// shared pointer, so readers on the request path take no lock of ours.
//
//   safe::Safe<std::shared_ptr<const Handler>> current(handler);
//   auto h = current.Get();   // keeps the handler alive for this request
//   current.Set(next);        // new requests use `next`
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace engine::safe {

template <typename T>
class Safe {
 public:
  Safe() = default;
  explicit Safe(T value) : value_(std::move(value)) {}

  T Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void Set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

template <typename U>
class Safe<std::shared_ptr<U>> {
 public:
  Safe() = default;
  explicit Safe(std::shared_ptr<U> value) : value_(std::move(value)) {}

  std::shared_ptr<U> Get() const { return value_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<U> value) { value_.store(std::move(value), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<U>> value_;
};

}  // namespace engine::safe

// TtlMap: a bounded map whose entries expire at a whole Unix second. A lookup of an expired
// entry deletes it; storing a new key into a full map first drops the entry that expires
// first, expired or not. Entries are kept in expiry order in a min-heap.
//
//   TtlMap<std::shared_ptr<Bucket>> buckets(65536);
//   buckets.Set("10.0.0.1", bucket, /*ttl_seconds=*/11);
//   if (auto found = buckets.Get("10.0.0.1")) use(found->value);
//
// Safe for concurrent use: lookups share a read lock; stores and deletions take it exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/minheap/minheap.h"

namespace platform::ttlmap {

// Whole seconds of the Unix epoch.
using UnixClock = std::function<int64_t()>;
int64_t SystemSeconds();

template <typename V>
class TtlMap {
 public:
  struct Found {
    V value;
    int64_t expires;  // the Unix second from which the entry counts as expired
  };

  explicit TtlMap(std::size_t capacity, UnixClock clock = &SystemSeconds)
      : capacity_(capacity), clock_(std::move(clock)) {}
  TtlMap(const TtlMap&) = delete;
  TtlMap& operator=(const TtlMap&) = delete;

  // Stores `value` under `key` until `ttl_seconds` from now, replacing value and expiry of an
  // existing entry.
  void Set(const std::string& key, V value, int64_t ttl_seconds) {
    int64_t expires = clock_() + ttl_seconds;
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.value = std::move(value);
      heap_.UpdateEl(&it->second.el, expires);
      return;
    }
    DropExpiredLocked(clock_());
    if (capacity_ > 0 && entries_.size() >= capacity_) {
      auto* first = heap_.PopEl();
      entries_.erase(first->Value);
    }
    auto [it, _] = entries_.try_emplace(key, key, std::move(value), expires);
    heap_.PushEl(&it->second.el);
  }

  // The live entry under `key`, if any. Looking up does not extend the entry's life.
  std::optional<Found> Get(const std::string& key) {
    int64_t now = clock_();
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      if (it->second.el.Priority > now) return Found{it->second.value, it->second.el.Priority};
    }
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.el.Priority > now) return Found{it->second.value, it->second.el.Priority};
    heap_.RemoveEl(&it->second.el);
    entries_.erase(it);
    return std::nullopt;
  }

  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Entry(const std::string& key, V v, int64_t expires) : value(std::move(v)), el(key, expires) {}
    V value;
    platform::minheap::Element<std::string> el;  // its Value is the entry's key
  };

  void DropExpiredLocked(int64_t now) {
    while (heap_.Len() > 0 && heap_.PeekEl()->Priority <= now) {
      auto* el = heap_.PopEl();
      entries_.erase(el->Value);
    }
  }

  const std::size_t capacity_;
  UnixClock clock_;
  mutable std::shared_mutex mu_;
  // Node-based, so the heap's pointers to elements stay valid when the table grows.
  std::unordered_map<std::string, Entry> entries_;
  platform::minheap::MinHeap<std::string> heap_;
};

}  // namespace platform::ttlmap

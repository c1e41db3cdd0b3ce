// ExpiringCache: an in-memory map whose entries expire a fixed time after they were set.
// Expired entries are never returned; they are swept out at most once per sweep interval,
// during a Set, so the cache needs no thread of its own. Safe for concurrent use.
//
//   ExpiringCache<std::string, Cert> cache(1h, 10min);
//   cache.Set("a.example.com", cert);
//   if (auto c = cache.Get("a.example.com")) use(*c);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::cache {

template <typename K, typename V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;

  ExpiringCache(Clock::duration expiry, Clock::duration sweep_interval,
                std::function<Clock::time_point()> now = Clock::now)
      : expiry_(expiry), sweep_interval_(sweep_interval), now_(std::move(now)), last_sweep_(now_()) {}

  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.second <= now_()) return std::nullopt;
    return it->second.first;
  }

  // Sets the entry with the default expiry; a later Set of the same key wins.
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (now - last_sweep_ >= sweep_interval_) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.second <= now; });
      last_sweep_ = now;
    }
    entries_.insert_or_assign(key, std::pair{std::move(value), now + expiry_});
  }

  void Flush() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  // Entries held, expired ones not yet swept included.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  const Clock::duration expiry_;
  const Clock::duration sweep_interval_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<K, std::pair<V, Clock::time_point>, std::less<>> entries_;
  Clock::time_point last_sweep_;
};

}  // namespace platform::cache

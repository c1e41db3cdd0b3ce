// memmetrics: in-memory rolling statistics for the circuit breaker: counters over the last N
// buckets of a fixed resolution, and a latency histogram with a fixed number of significant
// digits, also rolled over buckets.
//
//   RollingCounter errors(10, std::chrono::seconds(1), clock);   // the last ten seconds
//   errors.Inc(1);  errors.Count();
//   RollingHistogram latency(1, 3'600'000'000, 2, 6, std::chrono::seconds(10), clock);
//   latency.Record(micros);  latency.Merged().ValueAtQuantile(99.0);
//
// None of these types is safe for concurrent use; the owner holds a lock around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::memmetrics {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock SteadyClock();

class RollingCounter {
 public:
  RollingCounter(int buckets, std::chrono::nanoseconds resolution, Clock clock);
  void Inc(int64_t v);
  // The sum over the current bucket and the buckets-1 before it.
  int64_t Count() const;
  void Reset();

 private:
  int64_t Now() const;
  std::chrono::nanoseconds resolution_;
  Clock clock_;
  std::vector<int64_t> values_;
  std::vector<int64_t> stamps_;  // which resolution tick a bucket holds
};

// Values from `low` to `high` (clamped into that range) kept with `sigfigs` significant decimal
// digits (1 to 5): buckets of powers of two split into 2^k linear sub-buckets.
class Histogram {
 public:
  Histogram(int64_t low, int64_t high, int sigfigs);
  void Record(int64_t v);
  // The value that `quantile` percent (0 to 100; above 100 counts as 100) of the recorded
  // values did not exceed, to the histogram's precision; 0 when empty.
  int64_t ValueAtQuantile(double quantile) const;
  int64_t TotalCount() const noexcept { return total_; }
  // Adds the counts of a histogram of the same shape.
  void Merge(const Histogram& other);
  void Reset();

 private:
  std::size_t IndexOf(int64_t v) const;
  int64_t HighestEquivalent(std::size_t index) const;

  int64_t low_, high_;
  int sub_bucket_half_magnitude_;
  int64_t sub_bucket_mask_;
  std::vector<int64_t> counts_;
  int64_t total_ = 0;
};

class RollingHistogram {
 public:
  RollingHistogram(int64_t low, int64_t high, int sigfigs, int buckets, std::chrono::nanoseconds period, Clock clock);
  void Record(int64_t v);
  // All buckets of the current window added together.
  Histogram Merged() const;
  void Reset();

 private:
  int64_t Now() const;
  std::chrono::nanoseconds period_;
  Clock clock_;
  std::vector<Histogram> buckets_;
  std::vector<int64_t> stamps_;
  Histogram empty_;
};

}  // namespace platform::memmetrics

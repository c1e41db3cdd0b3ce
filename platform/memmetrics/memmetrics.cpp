/*
 * Keeps counts and latency histograms over a sliding time window without any timer. Time is
 * divided into numbered ticks, and each tick maps to a slot of a fixed ring, stamped with the tick
 * it holds. Writing clears a slot left from an older tick, while reading skips slots whose stamp
 * is outside the window. Histogram is the timeless part: it turns values into slot indexes and
 * back, and RollingHistogram holds one per slot and merges them on reading.
 */
#include "platform/memmetrics/memmetrics.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace platform::memmetrics {

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Needs at least one bucket and a nonzero resolution, as both are divisors. The INT64_MIN stamp
// marks a slot never written, which no window includes.
RollingCounter::RollingCounter(int buckets, std::chrono::nanoseconds resolution, Clock clock)
    : resolution_(resolution),
      clock_(std::move(clock)),
      values_(static_cast<std::size_t>(buckets), 0),
      stamps_(static_cast<std::size_t>(buckets), INT64_MIN) {}

int64_t RollingCounter::Now() const { return clock_().time_since_epoch() / resolution_; }

void RollingCounter::Inc(int64_t v) {
  int64_t tick = Now();
  // With 10 buckets, tick 23 uses slot 3; if that still holds tick 13, its old sum is dropped
  // first.
  auto i = static_cast<std::size_t>(tick % static_cast<int64_t>(values_.size()));
  if (stamps_[i] != tick) {
    stamps_[i] = tick;
    values_[i] = 0;
  }
  values_[i] += v;
}

int64_t RollingCounter::Count() const {
  int64_t tick = Now();
  // At tick 23 with 10 buckets `oldest` is 13, so stamps 14 to 23 count.
  int64_t oldest = tick - static_cast<int64_t>(values_.size());
  int64_t sum = 0;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (stamps_[i] > oldest && stamps_[i] <= tick) sum += values_[i];
  }
  return sum;
}

void RollingCounter::Reset() {
  std::fill(values_.begin(), values_.end(), 0);
  std::fill(stamps_.begin(), stamps_.end(), INT64_MIN);
}

// Two digits give 200, rounded up to 256 sub-buckets: half magnitude 7, mask 255. Both must be set
// before IndexOf sizes the counts. `high` must not be below the adjusted low, as std::clamp
// requires.
Histogram::Histogram(int64_t low, int64_t high, int sigfigs) : low_(std::max<int64_t>(low, 1)), high_(high) {
  sigfigs = std::clamp(sigfigs, 1, 5);
  // Enough linear sub-buckets to tell apart values that differ in the last significant digit.
  int64_t largest_single_unit = 2 * static_cast<int64_t>(std::pow(10, sigfigs));
  int magnitude = static_cast<int>(std::ceil(std::log2(static_cast<double>(largest_single_unit))));
  sub_bucket_half_magnitude_ = std::max(magnitude, 1) - 1;
  int64_t sub_bucket_count = int64_t{1} << (sub_bucket_half_magnitude_ + 1);
  sub_bucket_mask_ = sub_bucket_count - 1;
  counts_.assign(IndexOf(high_) + 1, 0);
}

std::size_t Histogram::IndexOf(int64_t v) const {
  // The mask keeps small values in bucket 0, where the index is the value itself. With two digits,
  // 1000 has bucket 2 and sub 250, so its index is 384 + 122 = 506.
  auto u = static_cast<uint64_t>(v | sub_bucket_mask_);
  int bucket = 64 - std::countl_zero(u) - (sub_bucket_half_magnitude_ + 1);
  int64_t sub = v >> bucket;
  int64_t half = int64_t{1} << sub_bucket_half_magnitude_;
  int64_t base = static_cast<int64_t>(bucket + 1) << sub_bucket_half_magnitude_;
  return static_cast<std::size_t>(base + (sub - half));
}

// Reverses IndexOf: 506 gives bucket 2 and sub 250, the values 1000 to 1003, so 1003 is returned.
int64_t Histogram::HighestEquivalent(std::size_t index) const {
  int64_t half = int64_t{1} << sub_bucket_half_magnitude_;
  int64_t bucket = (static_cast<int64_t>(index) >> sub_bucket_half_magnitude_) - 1;
  int64_t sub = (static_cast<int64_t>(index) & (half - 1)) + half;
  if (bucket < 0) {
    sub -= half;
    bucket = 0;
  }
  int64_t lowest = sub << bucket;
  return lowest + (int64_t{1} << bucket) - 1;
}

void Histogram::Record(int64_t v) {
  v = std::clamp(v, low_, high_);
  ++counts_[IndexOf(v)];
  ++total_;
}

int64_t Histogram::ValueAtQuantile(double quantile) const {
  if (total_ == 0) return 0;
  quantile = std::clamp(quantile, 0.0, 100.0);
  auto wanted = static_cast<int64_t>(quantile / 100.0 * static_cast<double>(total_) + 0.5);
  // At least one value is wanted, so quantile 0 finds the smallest recorded slot.
  wanted = std::max<int64_t>(wanted, 1);
  int64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    // A slot's top can lie above high_, hence the limit.
    if (seen >= wanted) return std::min(HighestEquivalent(i), high_);
  }
  return high_;
}

void Histogram::Merge(const Histogram& other) {
  std::size_t n = std::min(counts_.size(), other.counts_.size());
  // Equal indexes mean equal values only when both were built with the same sigfigs.
  for (std::size_t i = 0; i < n; ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
}

void Histogram::Reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
}

RollingHistogram::RollingHistogram(int64_t low, int64_t high, int sigfigs, int buckets, std::chrono::nanoseconds period,
                                   Clock clock)
    : period_(period),
      clock_(std::move(clock)),
      buckets_(static_cast<std::size_t>(buckets), Histogram(low, high, sigfigs)),
      stamps_(static_cast<std::size_t>(buckets), INT64_MIN),
      empty_(low, high, sigfigs) {}

int64_t RollingHistogram::Now() const { return clock_().time_since_epoch() / period_; }

void RollingHistogram::Record(int64_t v) {
  int64_t tick = Now();
  auto i = static_cast<std::size_t>(tick % static_cast<int64_t>(buckets_.size()));
  if (stamps_[i] != tick) {
    stamps_[i] = tick;
    buckets_[i].Reset();
  }
  buckets_[i].Record(v);
}

Histogram RollingHistogram::Merged() const {
  // Starts from empty_ to get the same shape as the buckets.
  Histogram out = empty_;
  int64_t tick = Now();
  int64_t oldest = tick - static_cast<int64_t>(buckets_.size());
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (stamps_[i] > oldest && stamps_[i] <= tick) out.Merge(buckets_[i]);
  }
  return out;
}

void RollingHistogram::Reset() {
  for (auto& b : buckets_) b.Reset();
  std::fill(stamps_.begin(), stamps_.end(), INT64_MIN);
}

}  // namespace platform::memmetrics

// A small Prometheus client: labelled counter, gauge and histogram vectors, collectors, a
// registry that gathers them, and the text exposition format (version 0.0.4).
//
//   auto vec = std::make_shared<CounterVec>(Desc{"x_total", "Help.", MetricType::kCounter, {"code"}});
//   registry.Register(vec);
//   (*vec->With({{"code", "200"}}))->Add(1);
//   std::string text = ExpositionText(registry.Gather());
//
// Everything here is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace platform::prometheus {

using Labels = std::map<std::string, std::string>;

enum class MetricType {
  kCounter,    // only goes up
  kGauge,      // goes up and down
  kHistogram,  // observations counted into cumulative buckets
};

// The description of one metric family.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;
  friend bool operator==(const Desc&, const Desc&) = default;
};

// One sample of a family as gathered at a scrape.
struct Metric {
  Labels labels;
  double value = 0;                                  // counter and gauge
  std::vector<std::pair<double, uint64_t>> buckets;  // histogram: upper bound, cumulative count
  uint64_t count = 0;                                // histogram
  double sum = 0;                                    // histogram
};

struct CollectedMetric {
  std::shared_ptr<const Desc> desc;
  Metric metric;
};

struct MetricFamily {
  Desc desc;
  std::vector<Metric> metrics;  // sorted by labels
};

// Anything a registry can gather from.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptions of every family this collector may emit.
  virtual void Describe(std::vector<Desc>& out) const = 0;
  // Appends the current samples; called once per scrape.
  virtual void Collect(std::vector<CollectedMetric>& out) = 0;
};

// One series of a vector, able to emit its own sample.
class Series {
 public:
  virtual ~Series() = default;
  virtual void Emit(std::vector<CollectedMetric>& out) const = 0;
};

class Counter final : public Series {
 public:
  Counter(std::shared_ptr<const Desc> desc, Labels labels);
  // Negative deltas are ignored: a counter never goes down.
  void Add(double delta);
  double Value() const { return value_.load(); }
  void Emit(std::vector<CollectedMetric>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  Labels labels_;
  std::atomic<double> value_{0};
};

class Gauge final : public Series {
 public:
  Gauge(std::shared_ptr<const Desc> desc, Labels labels);
  void Set(double value) { value_.store(value); }
  void Add(double delta);
  double Value() const { return value_.load(); }
  void Emit(std::vector<CollectedMetric>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  Labels labels_;
  std::atomic<double> value_{0};
};

class Histogram final : public Series {
 public:
  Histogram(std::shared_ptr<const Desc> desc, Labels labels, std::vector<double> buckets);
  void Observe(double value);
  void Emit(std::vector<CollectedMetric>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  Labels labels_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

// A family of series keyed by label values. With() fails when the label names differ from the
// declared ones.
template <typename S>
class Vec : public Collector {
 public:
  explicit Vec(Desc desc, std::vector<double> buckets = {});
  core::Result<std::shared_ptr<S>> With(const Labels& labels);
  // Removes the series with exactly these labels; true when there was one.
  bool Delete(const Labels& labels);
  const Desc& Description() const { return *desc_; }
  void Describe(std::vector<Desc>& out) const override { out.push_back(*desc_); }
  void Collect(std::vector<CollectedMetric>& out) override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<double> buckets_;
  std::mutex mu_;
  std::map<Labels, std::shared_ptr<S>> series_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

// The default buckets of the client.
std::vector<double> DefaultBuckets();

// The error text of a second registration of the same collector, or of one whose families are
// already registered.
inline constexpr std::string_view kAlreadyRegistered = "duplicate metrics collector registration attempted";

class Registry {
 public:
  // Fails with kAlreadyRegistered (the text of the error) for a collector already registered,
  // or one describing a family name already described by another collector.
  core::Status Register(std::shared_ptr<Collector> collector);
  // Collects every collector and groups the samples into families sorted by name.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

bool IsAlreadyRegistered(const core::Error& err);

// The families in the text exposition format.
std::string ExpositionText(const std::vector<MetricFamily>& families);
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process collector: CPU time, memory, open and maximum file descriptors, start time, read
// from /proc for this process.
std::shared_ptr<Collector> NewProcessCollector();
// The runtime collector: the number of threads of this process.
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace platform::prometheus

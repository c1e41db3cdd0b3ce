// The metrics registry: the one object through which the engine records its metrics. Each
// backend builds a registry of its own; NewMultiRegistry joins them so that every update fans
// out to all of them.
//
//   auto reg = metrics::NewMultiRegistry({RegisterPrometheus(ctx, prom), RegisterStatsd(ctx, sd)});
//   reg->EntryPointReqsCounter()->With({"entrypoint", "web", "code", "200"})->Add(1);
//
// Registries and metric values are immutable after construction and shared by every request
// task; With() builds a new value. Backend metrics are safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace engine::metrics {

// Alternating label names and values: "entrypoint", "web", "method", "GET", ...
using LabelList = std::vector<std::string>;

class Counter {
 public:
  virtual ~Counter() = default;
  // A counter of the same metric carrying this one's labels followed by `labels`.
  virtual std::shared_ptr<Counter> With(const LabelList& labels) const = 0;
  virtual void Add(double delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual std::shared_ptr<Gauge> With(const LabelList& labels) const = 0;
  virtual void Set(double value) = 0;
  virtual void Add(double delta) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual std::shared_ptr<Histogram> With(const LabelList& labels) const = 0;
  virtual void Observe(double value) = 0;
};

using Clock = std::chrono::steady_clock;

// A histogram of durations that knows its unit.
class ScalableHistogram {
 public:
  virtual ~ScalableHistogram() = default;
  virtual void Observe(double value) = 0;
  // Records the time elapsed since `start`, in the histogram's unit.
  virtual void ObserveFromStart(Clock::time_point start) = 0;
  virtual std::shared_ptr<ScalableHistogram> With(const LabelList& labels) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::shared_ptr<Counter> ConfigReloadsCounter() const = 0;
  virtual std::shared_ptr<Counter> ConfigReloadsFailureCounter() const = 0;
  virtual std::shared_ptr<Gauge> EntryPointOpenConnsGauge() const = 0;
  virtual std::shared_ptr<ScalableHistogram> EntryPointReqDurationHistogram() const = 0;
  virtual std::shared_ptr<Counter> EntryPointReqsCounter() const = 0;
  virtual std::shared_ptr<Counter> EntryPointReqsTLSCounter() const = 0;
  virtual bool IsEpEnabled() const = 0;
  virtual bool IsSvcEnabled() const = 0;
  virtual std::shared_ptr<Gauge> LastConfigReloadFailureGauge() const = 0;
  virtual std::shared_ptr<Gauge> LastConfigReloadSuccessGauge() const = 0;
  virtual std::shared_ptr<Gauge> ServiceOpenConnsGauge() const = 0;
  virtual std::shared_ptr<ScalableHistogram> ServiceReqDurationHistogram() const = 0;
  virtual std::shared_ptr<Counter> ServiceReqsCounter() const = 0;
  virtual std::shared_ptr<Counter> ServiceReqsTLSCounter() const = 0;
  virtual std::shared_ptr<Counter> ServiceRetriesCounter() const = 0;
  virtual std::shared_ptr<Gauge> ServiceServerUpGauge() const = 0;
};

// The one implementation. A backend may leave slots empty (null): a metric it does not offer or
// a group its settings switch off. Only NewMultiRegistry sees such a registry; its result has
// every slot filled.
struct StandardRegistry final : Registry {
  bool epEnabled = false;
  bool svcEnabled = false;
  std::shared_ptr<Counter> configReloadsCounter;
  std::shared_ptr<Counter> configReloadsFailureCounter;
  std::shared_ptr<Gauge> lastConfigReloadSuccessGauge;
  std::shared_ptr<Gauge> lastConfigReloadFailureGauge;
  std::shared_ptr<Counter> entryPointReqsCounter;
  std::shared_ptr<Counter> entryPointReqsTLSCounter;
  std::shared_ptr<ScalableHistogram> entryPointReqDurationHistogram;
  std::shared_ptr<Gauge> entryPointOpenConnsGauge;
  std::shared_ptr<Counter> serviceReqsCounter;
  std::shared_ptr<Counter> serviceReqsTLSCounter;
  std::shared_ptr<ScalableHistogram> serviceReqDurationHistogram;
  std::shared_ptr<Gauge> serviceOpenConnsGauge;
  std::shared_ptr<Counter> serviceRetriesCounter;
  std::shared_ptr<Gauge> serviceServerUpGauge;

  std::shared_ptr<Counter> ConfigReloadsCounter() const override { return configReloadsCounter; }
  std::shared_ptr<Counter> ConfigReloadsFailureCounter() const override { return configReloadsFailureCounter; }
  std::shared_ptr<Gauge> EntryPointOpenConnsGauge() const override { return entryPointOpenConnsGauge; }
  std::shared_ptr<ScalableHistogram> EntryPointReqDurationHistogram() const override {
    return entryPointReqDurationHistogram;
  }
  std::shared_ptr<Counter> EntryPointReqsCounter() const override { return entryPointReqsCounter; }
  std::shared_ptr<Counter> EntryPointReqsTLSCounter() const override { return entryPointReqsTLSCounter; }
  bool IsEpEnabled() const override { return epEnabled; }
  bool IsSvcEnabled() const override { return svcEnabled; }
  std::shared_ptr<Gauge> LastConfigReloadFailureGauge() const override { return lastConfigReloadFailureGauge; }
  std::shared_ptr<Gauge> LastConfigReloadSuccessGauge() const override { return lastConfigReloadSuccessGauge; }
  std::shared_ptr<Gauge> ServiceOpenConnsGauge() const override { return serviceOpenConnsGauge; }
  std::shared_ptr<ScalableHistogram> ServiceReqDurationHistogram() const override {
    return serviceReqDurationHistogram;
  }
  std::shared_ptr<Counter> ServiceReqsCounter() const override { return serviceReqsCounter; }
  std::shared_ptr<Counter> ServiceReqsTLSCounter() const override { return serviceReqsTLSCounter; }
  std::shared_ptr<Counter> ServiceRetriesCounter() const override { return serviceRetriesCounter; }
  std::shared_ptr<Gauge> ServiceServerUpGauge() const override { return serviceServerUpGauge; }
};

// Joins the registries (absent ones are skipped). The result is a StandardRegistry with every
// slot a fan-out over the members' metrics, in registry order.
std::shared_ptr<Registry> NewMultiRegistry(const std::vector<std::shared_ptr<Registry>>& registries);
// NewMultiRegistry of nothing: every metric does nothing, both flags are off.
std::shared_ptr<Registry> NewVoidRegistry();

// A backend histogram with a unit for durations (1 s or 1 ms in use).
class HistogramWithScale final : public ScalableHistogram {
 public:
  HistogramWithScale(std::shared_ptr<Histogram> histogram, std::chrono::nanoseconds unit);
  void Observe(double value) override;
  // Nothing for a unit of zero or below; a start in the future records 0.
  void ObserveFromStart(Clock::time_point start) override;
  std::shared_ptr<ScalableHistogram> With(const LabelList& labels) const override;

 private:
  std::shared_ptr<Histogram> histogram_;
  std::chrono::nanoseconds unit_;
};
std::shared_ptr<ScalableHistogram> NewHistogramWithScale(std::shared_ptr<Histogram> histogram,
                                                         std::chrono::nanoseconds unit);

class MultiHistogram final : public ScalableHistogram {
 public:
  explicit MultiHistogram(std::vector<std::shared_ptr<ScalableHistogram>> members) : members_(std::move(members)) {}
  void Observe(double value) override;
  void ObserveFromStart(Clock::time_point start) override;
  std::shared_ptr<ScalableHistogram> With(const LabelList& labels) const override;

 private:
  std::vector<std::shared_ptr<ScalableHistogram>> members_;
};

// Fan-out counter and gauge.
std::shared_ptr<Counter> NewMultiCounter(std::vector<std::shared_ptr<Counter>> members);
std::shared_ptr<Gauge> NewMultiGauge(std::vector<std::shared_ptr<Gauge>> members);

// Appends "unknown" to an odd-length list, so the last name always has a value.
LabelList CompleteLabels(LabelList labels);

}  // namespace engine::metrics

/*
 * Combines several metrics backends into one registry and adapts histograms to a time unit.
 * NewMultiRegistry collects the metrics the given registries offer, kind by kind, and wraps each
 * collection in a composite that forwards updates to its members. Adding labels to a composite
 * labels the members and wraps the results in a new composite, so the fan-out carries on through
 * With. HistogramWithScale turns a start time into a number in its own unit before recording it.
 */
#include "engine/pkg/metrics/metrics.h"

namespace engine::metrics {

namespace {

// Forwards to its members in order. With an empty member list Add does nothing, which is how a
// metric that no backend offers can still be called.
class MultiCounter final : public Counter {
 public:
  explicit MultiCounter(std::vector<std::shared_ptr<Counter>> members) : members_(std::move(members)) {}
  // Leaves this counter as it is: the labels go into new member counters held by a new composite,
  // so one base counter can be labelled many ways.
  std::shared_ptr<Counter> With(const LabelList& labels) const override {
    std::vector<std::shared_ptr<Counter>> next;
    next.reserve(members_.size());
    for (const auto& m : members_) next.push_back(m->With(labels));
    return std::make_shared<MultiCounter>(std::move(next));
  }
  void Add(double delta) override {
    for (const auto& m : members_) m->Add(delta);
  }

 private:
  std::vector<std::shared_ptr<Counter>> members_;
};

// The gauge twin of MultiCounter. Set gives the members the same value, while Add shifts each from
// wherever it stands.
class MultiGauge final : public Gauge {
 public:
  explicit MultiGauge(std::vector<std::shared_ptr<Gauge>> members) : members_(std::move(members)) {}
  std::shared_ptr<Gauge> With(const LabelList& labels) const override {
    std::vector<std::shared_ptr<Gauge>> next;
    next.reserve(members_.size());
    for (const auto& m : members_) next.push_back(m->With(labels));
    return std::make_shared<MultiGauge>(std::move(next));
  }
  void Set(double value) override {
    for (const auto& m : members_) m->Set(value);
  }
  void Add(double delta) override {
    for (const auto& m : members_) m->Add(delta);
  }

 private:
  std::vector<std::shared_ptr<Gauge>> members_;
};

// Skips a null metric, which is how a registry shows that it lacks one. The composites call their
// members without a null check, so nulls must be kept out here.
template <typename T>
void Append(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> metric) {
  if (metric) list.push_back(std::move(metric));
}

}  // namespace

std::shared_ptr<Counter> NewMultiCounter(std::vector<std::shared_ptr<Counter>> members) {
  return std::make_shared<MultiCounter>(std::move(members));
}

std::shared_ptr<Gauge> NewMultiGauge(std::vector<std::shared_ptr<Gauge>> members) {
  return std::make_shared<MultiGauge>(std::move(members));
}

// Builds the combined registry in two steps: gather the metrics by kind, then wrap them. Null
// registries are passed over. The result shares ownership of the metrics, not of the registries
// they came from.
std::shared_ptr<Registry> NewMultiRegistry(const std::vector<std::shared_ptr<Registry>>& registries) {
  std::vector<std::shared_ptr<Counter>> configReloads, configReloadsFailure, epReqs, epReqsTLS, svcReqs, svcReqsTLS,
      svcRetries;
  std::vector<std::shared_ptr<Gauge>> lastSuccess, lastFailure, epOpen, svcOpen, svcUp;
  std::vector<std::shared_ptr<ScalableHistogram>> epDuration, svcDuration;
  for (const auto& r : registries) {
    if (!r) continue;
    Append(configReloads, r->ConfigReloadsCounter());
    Append(configReloadsFailure, r->ConfigReloadsFailureCounter());
    Append(lastSuccess, r->LastConfigReloadSuccessGauge());
    Append(lastFailure, r->LastConfigReloadFailureGauge());
    Append(epReqs, r->EntryPointReqsCounter());
    Append(epReqsTLS, r->EntryPointReqsTLSCounter());
    Append(epDuration, r->EntryPointReqDurationHistogram());
    Append(epOpen, r->EntryPointOpenConnsGauge());
    Append(svcReqs, r->ServiceReqsCounter());
    Append(svcReqsTLS, r->ServiceReqsTLSCounter());
    Append(svcDuration, r->ServiceReqDurationHistogram());
    Append(svcOpen, r->ServiceOpenConnsGauge());
    Append(svcRetries, r->ServiceRetriesCounter());
    Append(svcUp, r->ServiceServerUpGauge());
  }
  // The enabled flags must be worked out before the lists are moved into the composites below,
  // since a moved-from list no longer tells whether there was a metric.
  auto out = std::make_shared<StandardRegistry>();
  // The TLS counters do not switch a group on: no backend but Prometheus offers them.
  out->epEnabled = !epReqs.empty() || !epDuration.empty() || !epOpen.empty();
  // One service metric from one backend is enough to turn the group on; a backend with just a
  // retries counter does it.
  out->svcEnabled =
      !svcReqs.empty() || !svcDuration.empty() || !svcOpen.empty() || !svcRetries.empty() || !svcUp.empty();
  out->configReloadsCounter = NewMultiCounter(std::move(configReloads));
  out->configReloadsFailureCounter = NewMultiCounter(std::move(configReloadsFailure));
  out->lastConfigReloadSuccessGauge = NewMultiGauge(std::move(lastSuccess));
  out->lastConfigReloadFailureGauge = NewMultiGauge(std::move(lastFailure));
  out->entryPointReqsCounter = NewMultiCounter(std::move(epReqs));
  out->entryPointReqsTLSCounter = NewMultiCounter(std::move(epReqsTLS));
  // Given an empty list, this is still a real object whose calls do nothing, so the field is not
  // null.
  out->entryPointReqDurationHistogram = std::make_shared<MultiHistogram>(std::move(epDuration));
  out->entryPointOpenConnsGauge = NewMultiGauge(std::move(epOpen));
  out->serviceReqsCounter = NewMultiCounter(std::move(svcReqs));
  out->serviceReqsTLSCounter = NewMultiCounter(std::move(svcReqsTLS));
  out->serviceReqDurationHistogram = std::make_shared<MultiHistogram>(std::move(svcDuration));
  out->serviceOpenConnsGauge = NewMultiGauge(std::move(svcOpen));
  out->serviceRetriesCounter = NewMultiCounter(std::move(svcRetries));
  out->serviceServerUpGauge = NewMultiGauge(std::move(svcUp));
  return out;
}

// With no registries the lists stay empty: both enabled flags are false and the metrics accept
// calls and record nothing.
std::shared_ptr<Registry> NewVoidRegistry() { return NewMultiRegistry({}); }

HistogramWithScale::HistogramWithScale(std::shared_ptr<Histogram> histogram, std::chrono::nanoseconds unit)
    : histogram_(std::move(histogram)), unit_(unit) {}

// Passes the value through without scaling, so the caller must already have it in the histogram's
// unit.
void HistogramWithScale::Observe(double value) { histogram_->Observe(value); }

void HistogramWithScale::ObserveFromStart(Clock::time_point start) {
  // A zero or negative unit records nothing; this also keeps the division below from dividing by
  // zero.
  if (unit_.count() <= 0) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // Divides as doubles to keep the fraction: 1.5 seconds elapsed gives 1.5 with a unit of one
  // second and 1500 with a unit of one millisecond.
  double d = static_cast<double>(elapsed.count()) / static_cast<double>(unit_.count());
  // A start later than now would give a negative duration; it is recorded as 0.
  if (d < 0) d = 0;
  histogram_->Observe(d);
}

std::shared_ptr<ScalableHistogram> HistogramWithScale::With(const LabelList& labels) const {
  // The labelled histogram keeps the same unit, so its durations stay comparable with the
  // unlabelled one's.
  return std::make_shared<HistogramWithScale>(histogram_->With(labels), unit_);
}

std::shared_ptr<ScalableHistogram> NewHistogramWithScale(std::shared_ptr<Histogram> histogram,
                                                         std::chrono::nanoseconds unit) {
  return std::make_shared<HistogramWithScale>(std::move(histogram), unit);
}

void MultiHistogram::Observe(double value) {
  // Sends the same number to the members, whatever unit each of them uses for durations.
  for (const auto& m : members_) m->Observe(value);
}

void MultiHistogram::ObserveFromStart(Clock::time_point start) {
  // Passes the start time on, not a computed duration, because members may have different units. A
  // HistogramWithScale member reads the clock itself, so values can differ by the short time
  // between calls.
  for (const auto& m : members_) m->ObserveFromStart(start);
}

// Labels the members one by one and leaves this histogram unchanged; scaled members carry their
// unit into the new ones.
std::shared_ptr<ScalableHistogram> MultiHistogram::With(const LabelList& labels) const {
  std::vector<std::shared_ptr<ScalableHistogram>> next;
  next.reserve(members_.size());
  for (const auto& m : members_) next.push_back(m->With(labels));
  return std::make_shared<MultiHistogram>(std::move(next));
}

// Labels are a flat list of names and values in turn, so an odd count means the last name has no
// value. {"code"} becomes {"code", "unknown"}, while an empty or even list comes back as it was.
// The list is taken by value, so the caller's own copy is not altered.
LabelList CompleteLabels(LabelList labels) {
  if (labels.size() % 2 == 1) labels.emplace_back("unknown");
  return labels;
}

}  // namespace engine::metrics

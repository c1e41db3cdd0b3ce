/*
 * Turns each metric update into a change of one labelled Prometheus series and files that series
 * in a state shared by the whole process. A wrapper metric gathers labels through With(); its
 * update looks up the series in a vector, applies the operation and stores a record. The state is
 * itself a Prometheus collector: when collected it emits the filed series, then drops those whose
 * entry point, service or server URL is absent from the latest dynamic configuration.
 * RegisterPrometheus first builds the metrics over that state and then registers the state, so
 * repeated calls work on the same state and registry.
 */
#include "engine/pkg/metrics/prometheus.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/pkg/log/log.h"

namespace engine::metrics {

namespace prom = platform::prometheus;

namespace {

// One recorded series: what the state keeps of every series that has been updated.
struct collector {
  std::string id;
  prom::Labels labels;
  // Shared ownership keeps the series usable here even after its vector is gone.
  std::shared_ptr<prom::Series> series;
  // Deletes the series from its vector. Collect calls it with mtx_ held, so it must not call back
  // into the state.
  std::function<void()> remove;
};

// Holds the describers under one mutex and the series records with the configuration under
// another. No method takes both, so there is no lock order to keep.
class PrometheusState final : public prom::Collector {
 public:
  using Describer = std::function<void(std::vector<prom::Desc>&)>;

  // Discards the describers of an earlier setup, and with them the references that kept its
  // vectors alive. Call it before AddDescriber, or the added ones are lost.
  void ReplaceDescribers(std::vector<Describer> describers) {
    std::lock_guard lock(describe_mu_);
    describers_ = std::move(describers);
  }
  void AddDescriber(Describer d) {
    std::lock_guard lock(describe_mu_);
    describers_.push_back(std::move(d));
  }

  // Files the record under its id, replacing an older record of the same id. Updates store
  // directly under the lock: the record is in the state when the update returns.
  void Store(collector record) {
    std::lock_guard lock(mtx_);
    auto id = record.id;
    // Repeated updates of one series overwrite one entry, so the map grows with the number of
    // distinct label sets, not with the number of updates.
    state_[id] = std::move(record);
  }

  // Removes nothing by itself; the next Collect judges the records by the new configuration.
  void SetDynamicConfig(DynamicConfig config) {
    std::lock_guard lock(mtx_);
    dynamicConfig_ = std::move(config);
  }

  void Describe(std::vector<prom::Desc>& out) const override {
    std::lock_guard lock(describe_mu_);
    for (const auto& d : describers_) d(out);
  }

  // Emits a record before testing it, so a series whose server has just left the configuration is
  // reported one last time and is missing from the following scrape unless it is updated again.
  void Collect(std::vector<prom::CollectedMetric>& out) override {
    std::lock_guard lock(mtx_);
    std::vector<std::string> outdated;
    for (const auto& [id, record] : state_) {
      record.series->Emit(out);
      if (isOutdated(record)) outdated.push_back(id);
    }
    // Erasing inside the loop above would invalidate its iterator, hence the list of ids.
    for (const auto& id : outdated) {
      // The function lives in the record, so it has to run before the erase destroys it.
      state_[id].remove();
      state_.erase(id);
    }
  }

 private:
  bool isOutdated(const collector& c) const {
    if (auto ep = c.labels.find("entrypoint"); ep != c.labels.end() && !dynamicConfig_.hasEntryPoint(ep->second)) {
      return true;
    }
    auto svc = c.labels.find("service");
    if (svc == c.labels.end()) return false;
    if (!dynamicConfig_.hasService(svc->second)) return true;
    if (auto url = c.labels.find("url");
        url != c.labels.end() && !dynamicConfig_.hasServerURL(svc->second, url->second)) {
      return true;
    }
    return false;
  }

  // Mutable because Describe is const and still has to lock.
  mutable std::mutex describe_mu_;
  std::vector<Describer> describers_;
  std::mutex mtx_;
  // Empty until the first SetDynamicConfig; until then a series with an entrypoint or service
  // label is emitted once and then dropped.
  DynamicConfig dynamicConfig_;
  std::map<std::string, collector> state_;
};

// The process-wide Prometheus values: made once, kept for the life of the process.
struct PrometheusProcess {
  prom::Registry registry;
  // Shared, because the metric wrappers hold the state as well as the registry it is registered
  // with.
  std::shared_ptr<PrometheusState> state = std::make_shared<PrometheusState>();
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
PrometheusProcess& PrometheusProcessState() {
  static PrometheusProcess process;
  return process;
}

// An immutable list of alternating label names and values that grows by copying.
class labelNamesValues {
 public:
  labelNamesValues() = default;
  explicit labelNamesValues(LabelList list) : list_(std::move(list)) {}
  labelNamesValues With(const LabelList& labels) const {
    LabelList next = list_;
    // Completes each addition separately, so a missing value cannot shift later pairs.
    // With({"code"}) followed by With({"method", "GET"}) gives code=unknown and method=GET; joined
    // uncompleted, the list would pair code with "method" and lose "GET".
    auto more = CompleteLabels(labels);
    next.insert(next.end(), more.begin(), more.end());
    return labelNamesValues(std::move(next));
  }
  prom::Labels ToLabels() const {
    prom::Labels out;
    // A name given twice keeps its later value, and the bound leaves out a trailing name without a
    // value.
    for (size_t i = 0; i + 1 < list_.size(); i += 2) out[list_[i]] = list_[i + 1];
    return out;
  }

 private:
  LabelList list_;
};

// Applies `op` to the series of the vector for the wrapper's labels and files the record.
template <typename Vec, typename Op>
void Update(const std::string& name, const std::shared_ptr<Vec>& vec, const labelNamesValues& lnv,
            PrometheusState& state, Op op) {
  auto labels = lnv.ToLabels();
  auto series = vec->With(labels);
  if (!series) {
    // The update is logged and dropped: no record is filed, and the caller of Add, Set or Observe
    // is not told.
    log::WithoutContext().Errorf("Unable to update the Prometheus series {}: {}", name, series.error().What());
    return;
  }
  op(**series);
  // A weak reference, so that a filed record does not keep the vector alive; once the vector is
  // gone, remove does nothing.
  std::weak_ptr<Vec> weak = vec;
  // Filing on every update, not just the first, is what brings a series back after Collect has
  // dropped its record.
  state.Store(collector{
      .id = buildMetricID(name, labels),
      .labels = labels,
      .series = *series,
      .remove =
          [weak, labels] {
            if (auto v = weak.lock()) v->Delete(labels);
          },
  });
}

// With() copies the name and labels but shares the vector and the state. It touches no series: one
// is looked up and filed only on Add.
class counter final : public Counter {
 public:
  counter(std::string name, std::shared_ptr<prom::CounterVec> vec, labelNamesValues lnv,
          std::shared_ptr<PrometheusState> state)
      : name_(std::move(name)), cv_(std::move(vec)), lnv_(std::move(lnv)), collectors_(std::move(state)) {}
  std::shared_ptr<Counter> With(const LabelList& labels) const override {
    return std::make_shared<counter>(name_, cv_, lnv_.With(labels), collectors_);
  }
  void Add(double delta) override {
    Update(name_, cv_, lnv_, *collectors_, [delta](prom::Counter& c) { c.Add(delta); });
  }

 private:
  std::string name_;
  std::shared_ptr<prom::CounterVec> cv_;
  labelNamesValues lnv_;
  std::shared_ptr<PrometheusState> collectors_;
};

// Works like counter, with Set and Add both going through Update, so either one files the series.
class gauge final : public Gauge {
 public:
  gauge(std::string name, std::shared_ptr<prom::GaugeVec> vec, labelNamesValues lnv,
        std::shared_ptr<PrometheusState> state)
      : name_(std::move(name)), gv_(std::move(vec)), lnv_(std::move(lnv)), collectors_(std::move(state)) {}
  std::shared_ptr<Gauge> With(const LabelList& labels) const override {
    return std::make_shared<gauge>(name_, gv_, lnv_.With(labels), collectors_);
  }
  void Add(double delta) override {
    Update(name_, gv_, lnv_, *collectors_, [delta](prom::Gauge& g) { g.Add(delta); });
  }
  void Set(double value) override {
    Update(name_, gv_, lnv_, *collectors_, [value](prom::Gauge& g) { g.Set(value); });
  }

 private:
  std::string name_;
  std::shared_ptr<prom::GaugeVec> gv_;
  labelNamesValues lnv_;
  std::shared_ptr<PrometheusState> collectors_;
};

// Records values as given; the conversion of elapsed time to seconds happens in the
// HistogramWithScale wrapped around it.
class histogram final : public Histogram {
 public:
  histogram(std::string name, std::shared_ptr<prom::HistogramVec> vec, labelNamesValues lnv,
            std::shared_ptr<PrometheusState> state)
      : name_(std::move(name)), hv_(std::move(vec)), lnv_(std::move(lnv)), collectors_(std::move(state)) {}
  std::shared_ptr<Histogram> With(const LabelList& labels) const override {
    return std::make_shared<histogram>(name_, hv_, lnv_.With(labels), collectors_);
  }
  void Observe(double value) override {
    Update(name_, hv_, lnv_, *collectors_, [value](prom::Histogram& h) { h.Observe(value); });
  }

 private:
  std::string name_;
  std::shared_ptr<prom::HistogramVec> hv_;
  labelNamesValues lnv_;
  std::shared_ptr<PrometheusState> collectors_;
};

// The strong reference keeps the vector alive for as long as the describer is installed, in
// contrast to the weak one held by the records.
template <typename Vec>
PrometheusState::Describer DescriberOf(const std::shared_ptr<Vec>& vec) {
  return [vec](std::vector<prom::Desc>& out) { vec->Describe(out); };
}

// The outcome of one of the factories below: one of the three metric pointers is set and the other
// two are null. The describer comes back separately, so that the caller decides when to install
// it.
struct Made {
  std::shared_ptr<Counter> counter;
  std::shared_ptr<Gauge> gauge;
  std::shared_ptr<Histogram> histogram;
  PrometheusState::Describer describe;
};

Made newCounterFrom(const std::shared_ptr<PrometheusState>& state, std::string name, std::string help,
                    std::vector<std::string> labelNames) {
  auto vec =
      std::make_shared<prom::CounterVec>(prom::Desc{name, std::move(help), prom::MetricType::kCounter, labelNames});
  auto c = std::make_shared<counter>(name, vec, labelNamesValues{}, state);
  // Adding 0 files the series at once, so a counter without labels is exposed before its first
  // event. A labelled one has no label values yet to make a series from. Calling again with the
  // same name replaces the filed record, so the exposed value starts again at 0.
  if (labelNames.empty()) c->Add(0);
  return {.counter = c, .gauge = nullptr, .histogram = nullptr, .describe = DescriberOf(vec)};
}

Made newGaugeFrom(const std::shared_ptr<PrometheusState>& state, std::string name, std::string help,
                  std::vector<std::string> labelNames) {
  auto vec = std::make_shared<prom::GaugeVec>(prom::Desc{name, std::move(help), prom::MetricType::kGauge, labelNames});
  auto g = std::make_shared<gauge>(name, vec, labelNamesValues{}, state);
  // As with the counter, this exposes a gauge without labels from the start.
  if (labelNames.empty()) g->Set(0);
  return {.counter = nullptr, .gauge = g, .histogram = nullptr, .describe = DescriberOf(vec)};
}

// Makes no initial observation even without labels, since observing 0 would count as a real
// sample.
Made newHistogramFrom(const std::shared_ptr<PrometheusState>& state, std::string name, std::string help,
                      std::vector<std::string> labelNames, std::vector<double> buckets) {
  auto vec = std::make_shared<prom::HistogramVec>(
      prom::Desc{name, std::move(help), prom::MetricType::kHistogram, std::move(labelNames)}, std::move(buckets));
  auto h = std::make_shared<histogram>(name, vec, labelNamesValues{}, state);
  return {.counter = nullptr, .gauge = nullptr, .histogram = h, .describe = DescriberOf(vec)};
}

// Fills the registry's slots group by group; a group switched off in the settings leaves its slots
// null. It also changes the shared state, replacing the describers and filing the four reload
// metrics.
std::shared_ptr<Registry> initStandardRegistry(const types::Prometheus& config) {
  using namespace std::chrono_literals;
  // The bounds are in seconds, matching the 1 s unit below. Prometheus buckets are cumulative, so
  // with the defaults a request of 0.4 s counts towards 1.2 and 5 but not towards 0.1 or 0.3.
  auto buckets = config.Buckets.empty() ? std::vector<double>{0.1, 0.3, 1.2, 5} : config.Buckets.Items();
  auto state = PrometheusProcessState().state;
  auto reg = std::make_shared<StandardRegistry>();

  auto reloads = newCounterFrom(state, "drovane_config_reloads_total", "Config reloads", {});
  auto reloadsFailure = newCounterFrom(state, "drovane_config_reloads_failure_total", "Config failure reloads", {});
  auto lastSuccess = newGaugeFrom(state, "drovane_config_last_reload_success", "Last config reload success", {});
  auto lastFailure = newGaugeFrom(state, "drovane_config_last_reload_failure", "Last config reload failure", {});
  // Has to precede the AddDescriber calls of the two groups, because it throws away whatever is
  // installed.
  state->ReplaceDescribers({reloads.describe, reloadsFailure.describe, lastSuccess.describe, lastFailure.describe});
  reg->configReloadsCounter = reloads.counter;
  reg->configReloadsFailureCounter = reloadsFailure.counter;
  reg->lastConfigReloadSuccessGauge = lastSuccess.gauge;
  reg->lastConfigReloadFailureGauge = lastFailure.gauge;

  // The "entrypoint" label is what isOutdated looks up; under another label name these series
  // would never be dropped.
  if (config.AddEntryPointsLabels) {
    auto reqs = newCounterFrom(state, "drovane_entrypoint_requests_total",
                               "How many HTTP requests processed on an entrypoint, partitioned by status code, "
                               "protocol, and method.",
                               {"code", "method", "protocol", "entrypoint"});
    auto tls = newCounterFrom(state, "drovane_entrypoint_requests_tls_total",
                              "How many HTTP requests with TLS processed on an entrypoint, partitioned by TLS "
                              "Version and TLS cipher Used.",
                              {"tls_version", "tls_cipher", "entrypoint"});
    auto duration = newHistogramFrom(state, "drovane_entrypoint_request_duration_seconds",
                                     "How long it took to process the request on an entrypoint, partitioned by "
                                     "status code, protocol, and method.",
                                     {"code", "method", "protocol", "entrypoint"}, buckets);
    auto open = newGaugeFrom(state, "drovane_entrypoint_open_connections",
                             "How many open connections exist on an entrypoint, partitioned by method and protocol.",
                             {"method", "protocol", "entrypoint"});
    for (const auto* m : {&reqs, &tls, &duration, &open}) state->AddDescriber(m->describe);
    reg->entryPointReqsCounter = reqs.counter;
    reg->entryPointReqsTLSCounter = tls.counter;
    // A unit of 1 s matches the metric's name: 250 ms is observed as 0.25.
    reg->entryPointReqDurationHistogram = NewHistogramWithScale(duration.histogram, 1s);
    reg->entryPointOpenConnsGauge = open.gauge;
  }

  if (config.AddServicesLabels) {
    auto reqs = newCounterFrom(state, "drovane_service_requests_total",
                               "How many HTTP requests processed on a service, partitioned by status code, "
                               "protocol, and method.",
                               {"code", "method", "protocol", "service"});
    auto tls = newCounterFrom(state, "drovane_service_requests_tls_total",
                              "How many HTTP requests with TLS processed on a service, partitioned by TLS version "
                              "and TLS cipher.",
                              {"tls_version", "tls_cipher", "service"});
    auto duration = newHistogramFrom(state, "drovane_service_request_duration_seconds",
                                     "How long it took to process the request on a service, partitioned by status "
                                     "code, protocol, and method.",
                                     {"code", "method", "protocol", "service"}, buckets);
    auto open = newGaugeFrom(state, "drovane_service_open_connections",
                             "How many open connections exist on a service, partitioned by method and protocol.",
                             {"method", "protocol", "service"});
    auto retries = newCounterFrom(state, "drovane_service_retries_total",
                                  "How many request retries happened on a service.", {"service"});
    // The only metric with a "url" label. When one server leaves a service that stays configured,
    // just this server's series goes, and the other service series remain.
    auto up = newGaugeFrom(state, "drovane_service_server_up",
                           "service server is up, described by gauge value of 0 or 1.", {"service", "url"});
    for (const auto* m : {&reqs, &tls, &duration, &open, &retries, &up}) state->AddDescriber(m->describe);
    reg->serviceReqsCounter = reqs.counter;
    reg->serviceReqsTLSCounter = tls.counter;
    reg->serviceReqDurationHistogram = NewHistogramWithScale(duration.histogram, 1s);
    reg->serviceOpenConnsGauge = open.gauge;
    reg->serviceRetriesCounter = retries.counter;
    reg->serviceServerUpGauge = up.gauge;
  }

  reg->epEnabled = config.AddEntryPointsLabels;
  reg->svcEnabled = config.AddServicesLabels;
  return reg;
}

// An already registered state counts as success: it is the same process-wide object, and it
// already holds the newly built metrics.
bool registerPromState(const platform::core::Context& ctx) {
  auto status = PrometheusProcessState().registry.Register(PrometheusProcessState().state);
  if (status) return true;
  if (prom::IsAlreadyRegistered(status.error())) {
    log::FromContext(ctx).Debug("Prometheus collector already registered.");
    return true;
  }
  log::FromContext(ctx).Errorf("Unable to register Drovane to Prometheus: {}", status.error().What());
  return false;
}

}  // namespace

bool DynamicConfig::hasServerURL(const std::string& service, const std::string& url) const {
  // Uses find because operator[] would insert the unknown service and cannot be called on a const
  // map.
  auto it = services.find(service);
  return it != services.end() && it->second.contains(url);
}

// For name "m" and the label code=200 the result is "m:4:code3:200". The map iterates in name
// order, so the order in which With() received the labels does not matter.
std::string buildMetricID(const std::string& name, const std::map<std::string, std::string>& labels) {
  // Each name and value with its length in front: no two label sets give the same text,
  // whatever their names and values contain.
  std::string id = name + ":";
  for (const auto& [k, v] : labels) {
    id += std::to_string(k.size()) + ":" + k;
    id += std::to_string(v.size()) + ":" + v;
  }
  return id;
}

std::shared_ptr<Registry> RegisterPrometheus(const platform::core::Context& ctx, const types::Prometheus& settings) {
  // Runs before the registration is known to succeed, so the shared state has changed even when
  // null is returned.
  auto standardRegistry = initStandardRegistry(settings);
  for (auto collector : {prom::NewProcessCollector(), prom::NewRuntimeCollector()}) {
    auto status = PrometheusProcessState().registry.Register(collector);
    // A failure here costs only the process or runtime metrics, so it is a warning; a failure to
    // register the state below makes the whole call fail.
    if (!status && !prom::IsAlreadyRegistered(status.error())) {
      log::FromContext(ctx).Warnf("Unable to register the Prometheus collector: {}", status.error().What());
    }
  }
  if (!registerPromState(ctx)) return nullptr;
  return standardRegistry;
}

void SetDynamicConfig(DynamicConfig config) { PrometheusProcessState().state->SetDynamicConfig(std::move(config)); }

platform::prometheus::Registry& PrometheusRegistry() { return PrometheusProcessState().registry; }

// This counts as a scrape: calling it also drops the outdated series, so its text may be the last
// to show them.
std::string PrometheusExpositionText() { return prom::ExpositionText(PrometheusProcessState().registry.Gather()); }

platform::http::HandlerPtr PrometheusHandler() {
  return platform::http::HandlerFunc(
      [](platform::http::ResponseWriter& w, platform::http::Request&) -> platform::http::asio::awaitable<void> {
        // Gathered afresh for each request, and complete before the status and headers go out.
        auto text = PrometheusExpositionText();
        w.Header().Set("Content-Type", prom::kTextContentType);
        w.WriteHeader(200);
        co_await w.Write(text);
      });
}

}  // namespace engine::metrics

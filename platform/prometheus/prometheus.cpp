/*
 * Keeps metric values and renders them as Prometheus exposition text. A Vec hands out one shared
 * series per label set, and callers update those series directly. On a scrape, Registry::Gather
 * asks its collectors for their current metrics, groups them into families by name and sorts them,
 * and ExpositionText writes the families out. Two further collectors hold no values of their own
 * and read process figures from Linux's /proc at each collection.
 */
#include "platform/prometheus/prometheus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace platform::prometheus {

namespace {

// A failed exchange reloads cur with the present value, so the next try adds delta to that and
// concurrent additions are not lost.
void AtomicAdd(std::atomic<double>& a, double delta) {
  double cur = a.load();
  while (!a.compare_exchange_weak(cur, cur + delta)) {
  }
}

// The exposition format has its own spelling for NaN and the infinities, so these are handled
// before fmt.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Label values stand in double quotes and need those escaped (quote is true); help text does not,
// so a quote there is copied as it is. A raw newline would end the line early in either place.
void EscapeInto(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Writes nothing when there are no labels and no extra, giving `name 3` rather than `name{} 3`.
// The extra pair goes last and its value is not escaped; ExpositionText uses it for the `le`
// bound, which holds only a formatted number.
void WriteLabels(std::string& out, const Labels& labels, const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    EscapeInto(out, v, true);
    out += '"';
  }
  if (extra != nullptr) {
    if (!first) out += ',';
    out += extra->first;
    out += "=\"";
    out += extra->second;
    out += '"';
  }
  out += '}';
}

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

Metric ValueMetric(Labels labels, double v) {
  Metric m;
  m.labels = std::move(labels);
  m.value = v;
  return m;
}

}  // namespace

Counter::Counter(std::shared_ptr<const Desc> desc, Labels labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

// A negative delta is silently ignored, so that the counter does not go down.
void Counter::Add(double delta) {
  if (delta < 0) return;
  AtomicAdd(value_, delta);
}

void Counter::Emit(std::vector<CollectedMetric>& out) const {
  out.push_back({desc_, ValueMetric(labels_, value_.load())});
}

Gauge::Gauge(std::shared_ptr<const Desc> desc, Labels labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Gauge::Add(double delta) { AtomicAdd(value_, delta); }

void Gauge::Emit(std::vector<CollectedMetric>& out) const {
  out.push_back({desc_, ValueMetric(labels_, value_.load())});
}

// The size is read from bounds_ after buckets has been moved into it, so bounds_ must be declared
// before counts_. The bounds must be in ascending order for the binary search in Observe.
Histogram::Histogram(std::shared_ptr<const Desc> desc, Labels labels, std::vector<double> buckets)
    : desc_(std::move(desc)), labels_(std::move(labels)), bounds_(std::move(buckets)), counts_(bounds_.size(), 0) {}

// Counts the value in the first bucket whose bound is not below it, so bounds are inclusive. With
// bounds .1, .25 and .5, a value of .25 lands in the second bucket and .3 in the third. A value
// above the last bound, such as 7, raises only count_ and sum_.
void Histogram::Observe(double value) {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  if (it != bounds_.end()) ++counts_[static_cast<size_t>(it - bounds_.begin())];
  ++count_;
  sum_ += value;
}

// Observe stores separate counts per bucket; the running sum here makes them cumulative, as the
// format wants: counts 1, 0, 2 are emitted as 1, 1, 3. The lock keeps buckets, count and sum from
// the same moment.
void Histogram::Emit(std::vector<CollectedMetric>& out) const {
  Metric m;
  m.labels = labels_;
  std::lock_guard lock(mu_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i];
    m.buckets.emplace_back(bounds_[i], cumulative);
  }
  m.count = count_;
  m.sum = sum_;
  out.push_back({desc_, std::move(m)});
}

template <typename S>
Vec<S>::Vec(Desc desc, std::vector<double> buckets)
    : desc_(std::make_shared<const Desc>(std::move(desc))), buckets_(std::move(buckets)) {}

// Returns the series for these labels, creating it on first use, so equal label sets share one
// object. The labels must name exactly the declared names: equal sizes plus each declared name
// present rule out both missing and surplus ones.
template <typename S>
core::Result<std::shared_ptr<S>> Vec<S>::With(const Labels& labels) {
  bool match = labels.size() == desc_->label_names.size();
  for (const auto& name : desc_->label_names) {
    if (!match) break;
    match = labels.contains(name);
  }
  if (!match) {
    std::vector<std::string> given;
    for (const auto& [k, v] : labels) given.push_back(k);
    return core::Failf("inconsistent label names for {}: expected [{}], got [{}]", desc_->name,
                       fmt::join(desc_->label_names, " "), fmt::join(given, " "));
  }
  std::lock_guard lock(mu_);
  // Indexing inserts an empty pointer for a new label set, which the block below fills before the
  // lock is released.
  auto& slot = series_[labels];
  if (!slot) {
    if constexpr (std::is_same_v<S, Histogram>) {
      slot = std::make_shared<S>(desc_, labels, buckets_);
    } else {
      slot = std::make_shared<S>(desc_, labels);
    }
  }
  return slot;
}

// Returns whether the series existed. A caller still holding its pointer can go on updating it,
// but those updates are no longer collected, and a later With creates a new series.
template <typename S>
bool Vec<S>::Delete(const Labels& labels) {
  std::lock_guard lock(mu_);
  return series_.erase(labels) > 0;
}

template <typename S>
void Vec<S>::Collect(std::vector<CollectedMetric>& out) {
  std::lock_guard lock(mu_);
  for (const auto& [labels, s] : series_) s->Emit(out);
}

// The template bodies live in this source file, so each series type used elsewhere must be
// instantiated here or it will not link.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

bool IsAlreadyRegistered(const core::Error& err) { return err.Has(std::string(kAlreadyRegistered)); }

// Refuses a collector that is already present or that describes a metric name another one has;
// differing help, type or labels do not make a name distinct. The list changes only after all
// checks pass, so a refusal leaves the registry as it was.
core::Status Registry::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  std::vector<Desc> mine;
  collector->Describe(mine);
  std::set<std::string> names;
  for (const auto& d : mine) names.insert(d.name);
  for (const auto& c : collectors_) {
    if (c == collector) return core::Failure(core::Error(std::string(kAlreadyRegistered)));
    std::vector<Desc> theirs;
    c->Describe(theirs);
    for (const auto& d : theirs) {
      if (names.contains(d.name)) return core::Failure(core::Error(std::string(kAlreadyRegistered)));
    }
  }
  collectors_.push_back(std::move(collector));
  return core::Ok();
}

// The list is copied under the lock and collected after its release, so slow collectors do not
// hold up Register. The shared pointers keep the collectors alive meanwhile.
std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<CollectedMetric> collected;
  for (const auto& c : collectors) c->Collect(collected);
  std::map<std::string, MetricFamily> families;
  for (auto& cm : collected) {
    // Metrics of one name from several collectors join one family, which takes its description
    // from the first. The map also puts families in name order.
    auto [it, inserted] = families.try_emplace(cm.desc->name);
    if (inserted) it->second.desc = *cm.desc;
    it->second.metrics.push_back(std::move(cm.metric));
  }
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, f] : families) {
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    out.push_back(std::move(f));
  }
  return out;
}

// Expects metrics already grouped by family, as Gather returns them, since HELP and TYPE are
// written once per family. A histogram becomes several lines: one `_bucket` per bound, one for
// `+Inf`, then `_sum` and `_count`.
std::string ExpositionText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.desc.name;
    out += ' ';
    EscapeInto(out, f.desc.help, false);
    out += "\n# TYPE ";
    out += f.desc.name;
    out += ' ';
    out += TypeName(f.desc.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      if (f.desc.type != MetricType::kHistogram) {
        out += f.desc.name;
        WriteLabels(out, m.labels, nullptr);
        out += ' ';
        out += FormatValue(m.value);
        out += '\n';
        continue;
      }
      for (const auto& [bound, count] : m.buckets) {
        std::pair<std::string, std::string> le{"le", FormatValue(bound)};
        out += f.desc.name + "_bucket";
        WriteLabels(out, m.labels, &le);
        out += fmt::format(" {}\n", count);
      }
      // The last bucket takes the total count, which includes observations above the highest
      // bound.
      std::pair<std::string, std::string> inf{"le", "+Inf"};
      out += f.desc.name + "_bucket";
      WriteLabels(out, m.labels, &inf);
      out += fmt::format(" {}\n", m.count);
      out += f.desc.name + "_sum";
      WriteLabels(out, m.labels, nullptr);
      out += ' ' + FormatValue(m.sum) + '\n';
      out += f.desc.name + "_count";
      WriteLabels(out, m.labels, nullptr);
      out += fmt::format(" {}\n", m.count);
    }
  }
  return out;
}

namespace {

std::shared_ptr<const Desc> GaugeDesc(std::string name, std::string help, MetricType type = MetricType::kGauge) {
  return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), type, {}});
}

// Describe lists all six metrics, but Collect leaves out those whose source cannot be read, so a
// scrape may hold fewer.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector()
      : cpu_(GaugeDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::kCounter)),
        open_fds_(GaugeDesc("process_open_fds", "Number of open file descriptors.")),
        max_fds_(GaugeDesc("process_max_fds", "Maximum number of open file descriptors.")),
        vsize_(GaugeDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
        rss_(GaugeDesc("process_resident_memory_bytes", "Resident memory size in bytes.")),
        start_(GaugeDesc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")) {}

  void Describe(std::vector<Desc>& out) const override {
    for (const auto* d : {&cpu_, &open_fds_, &max_fds_, &vsize_, &rss_, &start_}) out.push_back(**d);
  }

  void Collect(std::vector<CollectedMetric>& out) override {
    auto emit = [&](const std::shared_ptr<const Desc>& d, double v) { out.push_back({d, ValueMetric({}, v)}); };
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold blanks, start after the last ')'.
    auto close = content.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the blank after it, so the first word read is the state field.
      std::istringstream in(content.substr(close + 2));
      std::vector<std::string> f;
      for (std::string s; in >> s;) f.push_back(s);
      // f[0] is field 3 (state); utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
      if (f.size() > 21) {
        // A field's index is its number minus 3, so utime, field 14, is f[11]. CPU times are in
        // clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
        emit(cpu_, (std::stod(f[11]) + std::stod(f[12])) / ticks);
        emit(vsize_, std::stod(f[20]));
        // The kernel reports rss in pages, unlike vsize, which is already in bytes.
        emit(rss_, std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE)));
        // The start time is counted in ticks since boot, so the boot time is added to get seconds
        // since the epoch.
        emit(start_, BootTime() + std::stod(f[19]) / ticks);
      }
    }
    // Stays 0, and is still emitted, when the directory cannot be opened. Otherwise 13 entries
    // read mean 10 descriptors.
    double fds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (readdir(dir) != nullptr) ++fds;
      closedir(dir);
      fds -= 3;  // ".", ".." and the directory's own descriptor
    }
    emit(open_fds_, fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) emit(max_fds_, static_cast<double>(lim.rlim_cur));
  }

 private:
  // Returns the boot time in epoch seconds, or 0 when there is no btime line.
  static double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }

  std::shared_ptr<const Desc> cpu_, open_fds_, max_fds_, vsize_, rss_, start_;
};

class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector() : threads_(GaugeDesc("process_threads", "Number of OS threads in the process.")) {}
  void Describe(std::vector<Desc>& out) const override { out.push_back(*threads_); }
  // Emits nothing when no Threads line is found. The number follows a tab, which std::stod skips.
  void Collect(std::vector<CollectedMetric>& out) override {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) {
        out.push_back({threads_, ValueMetric({}, std::stod(line.substr(8)))});
        return;
      }
    }
  }

 private:
  std::shared_ptr<const Desc> threads_;
};

}  // namespace

// Each call builds a new collector, but one Registry accepts only one of each kind, because a
// second describes the same names.
std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace platform::prometheus

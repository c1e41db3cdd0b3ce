/*
 * Carries metric updates to the push backends. A metric object turns its label list into tags and
 * calls a Sink, which forwards to the StatsD or InfluxDB client; BuildRegistry fills a registry
 * with such metrics under the names of one backend. The Register functions share one PushProcess
 * under its mutex, so each backend gets one client and one background loop, and later calls just
 * build another registry over that client. For InfluxDB the loop hands every batch to
 * influxDBWriter, which opens a write client, writes, and tries once more after creating a missing
 * database.
 */
#include "engine/pkg/metrics/push.h"

#include <cctype>
#include <mutex>

#include "engine/pkg/log/log.h"
#include "engine/pkg/safe/routine.h"
#include "platform/core/strings.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::metrics {

using namespace std::chrono_literals;
namespace core = platform::core;

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Reads the flat list two entries at a time: {"code", "200", "x"} gives the single tag code=200,
// and the unpaired name is left out. Testing i + 1 < size rather than subtracting from the size
// keeps an empty list from wrapping around. Order and repeated names are kept.
Tags ToTags(const LabelList& lvs) {
  Tags tags;
  for (size_t i = 0; i + 1 < lvs.size(); i += 2) tags.emplace_back(lvs[i], lvs[i + 1]);
  return tags;
}

// What the push metrics need of a backend client.
class Sink {
 public:
  virtual ~Sink() = default;
  // Asked by PushMetric::With: when false, labels are discarded there and never reach the calls
  // below.
  virtual bool KeepsLabels() const = 0;
  virtual void Count(const std::string& name, const Tags& tags, double delta) = 0;
  virtual void GaugeSet(const std::string& name, const Tags& tags, double value) = 0;
  // A relative change, for gauges such as open connections that go up and down, where GaugeSet
  // gives the absolute value.
  virtual void GaugeAdd(const std::string& name, const Tags& tags, double delta) = 0;
  virtual void Observe(const std::string& name, const Tags& tags, double value) = 0;
};

// Serves both StatsD flavours. The client decides the wire format; this class adds only the answer
// to whether labels are kept.
class StatsdSink final : public Sink {
 public:
  StatsdSink(std::shared_ptr<platform::statsd::Client> c, bool labels) : c_(std::move(c)), labels_(labels) {}
  bool KeepsLabels() const override { return labels_; }
  void Count(const std::string& n, const Tags& t, double d) override { c_->Count(n, t, d, 1.0); }
  void GaugeSet(const std::string& n, const Tags& t, double v) override { c_->GaugeSet(n, t, v); }
  void GaugeAdd(const std::string& n, const Tags& t, double d) override { c_->GaugeAdd(n, t, d); }
  void Observe(const std::string& n, const Tags& t, double v) override { c_->Observe(n, t, v, 1.0); }

 private:
  std::shared_ptr<platform::statsd::Client> c_;
  // True for DogStatsD, which has tags, and false for StatsD.
  bool labels_;
};

// InfluxDB always keeps labels. Counters go to the client's Add and gauges to GaugeAdd, so mixing
// up the two would record a gauge change as a counter.
class InfluxSink final : public Sink {
 public:
  explicit InfluxSink(std::shared_ptr<platform::influxdb::Client> c) : c_(std::move(c)) {}
  bool KeepsLabels() const override { return true; }
  void Count(const std::string& n, const Tags& t, double d) override { c_->Add(n, t, d); }
  void GaugeSet(const std::string& n, const Tags& t, double v) override { c_->Set(n, t, v); }
  void GaugeAdd(const std::string& n, const Tags& t, double d) override { c_->GaugeAdd(n, t, d); }
  void Observe(const std::string& n, const Tags& t, double v) override { c_->Observe(n, t, v); }

 private:
  std::shared_ptr<platform::influxdb::Client> c_;
};

// What every push metric carries: the sink, its name and its label values. With adds labels
// only for backends that keep them, else the metric stays as it is.
template <typename Interface, typename Self>
class PushMetric : public Interface {
 public:
  PushMetric(std::shared_ptr<Sink> sink, std::string name, LabelList lvs)
      : sink_(std::move(sink)), name_(std::move(name)), lvs_(std::move(lvs)) {}
  // Leaves this metric untouched and returns a new one on the same sink, so one base metric can be
  // shared by callers with different labels. Self is the concrete class, whose constructor takes
  // the same three arguments.
  std::shared_ptr<Interface> With(const LabelList& labels) const override {
    // Without labels every With result has the same name and tags, so requests with code 200 and
    // code 404 add up in one series.
    if (!sink_->KeepsLabels()) return std::make_shared<Self>(sink_, name_, lvs_);
    LabelList next = lvs_;
    // The list has to stay in whole pairs before anything is appended. ToTags goes by position, so
    // one missing value would turn every later name into a value.
    auto more = CompleteLabels(labels);
    // New labels go behind the existing ones without merging: a name given twice stays in the list
    // twice.
    next.insert(next.end(), more.begin(), more.end());
    return std::make_shared<Self>(sink_, name_, std::move(next));
  }

 protected:
  std::shared_ptr<Sink> sink_;
  std::string name_;
  // Names and values alternating. It may start non-empty, as for the DogStatsD failed reload
  // counter with failure=true.
  LabelList lvs_;
};

// Inherits the base constructor, which With needs to build a PushCounter. The tags are built anew
// from the labels at each Add.
class PushCounter final : public PushMetric<Counter, PushCounter> {
 public:
  using PushMetric::PushMetric;
  void Add(double delta) override { sink_->Count(name_, ToTags(lvs_), delta); }
};

// Set and Add must both use the same name and tags, since those are what identify the gauge to the
// client.
class PushGauge final : public PushMetric<Gauge, PushGauge> {
 public:
  using PushMetric::PushMetric;
  void Set(double value) override { sink_->GaugeSet(name_, ToTags(lvs_), value); }
  void Add(double delta) override { sink_->GaugeAdd(name_, ToTags(lvs_), delta); }
};

// Passes on the value as it comes; the unit belongs to the wrapper that BuildRegistry puts around
// it.
class PushHistogram final : public PushMetric<Histogram, PushHistogram> {
 public:
  using PushMetric::PushMetric;
  void Observe(double value) override { sink_->Observe(name_, ToTags(lvs_), value); }
};

// The names of one backend, in the slot order of the registry.
struct Names {
  // The tables below fill these fields by position and nearly all are strings, so a swapped pair
  // still compiles and sends values under the wrong name. A new field needs its place in each
  // table.
  std::string reloads, reloadsFailure;
  // Fixed labels of the failed reload counter, empty unless a backend counts failures under the
  // same name as all reloads.
  LabelList reloadsFailureLabels;
  std::string lastSuccess, lastFailure, epReqs, epDuration, epOpen, svcReqs, svcDuration, svcOpen, svcRetries, svcUp;
};

// The reload metrics are set in every case, the other two groups only when switched on. The
// enabled flag and the metrics of a group are set together, so a caller can rely on the flag
// before using them.
std::shared_ptr<Registry> BuildRegistry(const std::shared_ptr<Sink>& sink, const Names& n, bool ep, bool svc,
                                        std::chrono::nanoseconds unit) {
  // The helpers capture by reference, which is fine as they are used only during this call; each
  // metric takes its own shared pointer to the sink and its own copy of the name.
  auto counter = [&](const std::string& name, LabelList lvs = {}) {
    return std::make_shared<PushCounter>(sink, name, std::move(lvs));
  };
  auto gauge = [&](const std::string& name) { return std::make_shared<PushGauge>(sink, name, LabelList{}); };
  auto histogram = [&](const std::string& name) {
    // The unit is the one durations are measured in: 1 s for DogStatsD and InfluxDB, 1 ms for
    // StatsD, whose timers are in milliseconds by convention.
    return NewHistogramWithScale(std::make_shared<PushHistogram>(sink, name, LabelList{}), unit);
  };
  auto reg = std::make_shared<StandardRegistry>();
  reg->configReloadsCounter = counter(n.reloads);
  // The only metric that can start with labels. They are part of it from the beginning, so they do
  // not depend on With.
  reg->configReloadsFailureCounter = counter(n.reloadsFailure, n.reloadsFailureLabels);
  reg->lastConfigReloadSuccessGauge = gauge(n.lastSuccess);
  reg->lastConfigReloadFailureGauge = gauge(n.lastFailure);
  if (ep) {
    reg->epEnabled = true;
    reg->entryPointReqsCounter = counter(n.epReqs);
    reg->entryPointReqDurationHistogram = histogram(n.epDuration);
    reg->entryPointOpenConnsGauge = gauge(n.epOpen);
  }
  if (svc) {
    reg->svcEnabled = true;
    reg->serviceReqsCounter = counter(n.svcReqs);
    reg->serviceReqDurationHistogram = histogram(n.svcDuration);
    reg->serviceOpenConnsGauge = gauge(n.svcOpen);
    reg->serviceRetriesCounter = counter(n.svcRetries);
    reg->serviceServerUpGauge = gauge(n.svcUp);
  }
  return reg;
}

// No prefix here, because the StatsD clients are constructed with one. This table must stay above
// kDatadogNames: within a source file such constants are initialised from top to bottom, and that
// one copies this one.
const Names kStatsdNames{"config.reload.total",
                         "config.reload.total.failure",
                         {},
                         "config.reload.lastSuccessTimestamp",
                         "config.reload.lastFailureTimestamp",
                         "entrypoint.request.total",
                         "entrypoint.request.duration",
                         "entrypoint.connections.open",
                         "service.request.total",
                         "service.request.duration",
                         "service.connections.open",
                         "service.retries.total",
                         "service.server.up"};

// DogStatsD's: the StatsD names, failed reloads counted under the reload total with the tag
// failure=true.
const Names kDatadogNames = [] {
  Names n = kStatsdNames;
  // Both counters now share config.reload.total and are told apart only by the tag. A failed
  // reload is thus a separate tagged series under the same name.
  n.reloadsFailure = n.reloads;
  n.reloadsFailureLabels = {"failure", "true"};
  return n;
}();

// These names carry "drovane." themselves, since the InfluxDB client is made without a prefix.
// They are not simply the StatsD names with a prefix: the request counters say requests.total here
// and request.total there.
const Names kInfluxDBNames{"drovane.config.reload.total",
                           "drovane.config.reload.total.failure",
                           {},
                           "drovane.config.reload.lastSuccessTimestamp",
                           "drovane.config.reload.lastFailureTimestamp",
                           "drovane.entrypoint.requests.total",
                           "drovane.entrypoint.request.duration",
                           "drovane.entrypoint.connections.open",
                           "drovane.service.requests.total",
                           "drovane.service.request.duration",
                           "drovane.service.connections.open",
                           "drovane.service.retries.total",
                           "drovane.service.server.up"};

// The client logger: every message of a client at info level with "metricsProviderName".
std::function<void(const std::vector<std::string>&)> ClientLogger(std::string provider) {
  // The provider is captured by copy, as the function is kept by a client long after this call has
  // returned.
  return [provider](const std::vector<std::string>& keyvals) {
    // Starts from a new logger for each message, so fields of one message do not pile up on the
    // next.
    auto logger = log::WithoutContext().WithField("metricsProviderName", provider);
    // Key and value alternate; a last key without a value is skipped.
    for (size_t i = 0; i + 1 < keyvals.size(); i += 2) logger = logger.WithField(keyvals[i], keyvals[i + 1]);
    logger.Info("");
  };
}

std::chrono::nanoseconds PositiveInterval(types::Duration d) {
  auto interval = d.Std();
  // A zero or negative interval would spin; push every 10 s then, the settings' default.
  return interval.count() > 0 ? interval : std::chrono::nanoseconds(10s);
}

// Only an empty address is replaced. Any other text is passed on unchanged and unchecked.
std::string OrLocal(const std::string& address, std::string_view fallback) {
  return address.empty() ? std::string(fallback) : address;
}

// The process-wide clients and push loops, made by the first registration of each backend.
struct PushProcess {
  // Held by each Register function for its whole run, so two first calls at the same time cannot
  // make two clients or start two loops.
  std::mutex mu;
  // Needs nothing from the settings, so it exists from the start. That is why a separate flag has
  // to record whether its loop is running.
  std::shared_ptr<platform::statsd::Client> datadog = std::make_shared<platform::statsd::Client>(
      "drovane.", platform::statsd::Flavor::kDogStatsd, ClientLogger("datadog"));
  bool datadogLoop = false;
  // Null until the first registration, because its prefix comes from the settings. Being set also
  // means that the loop has been started.
  std::shared_ptr<platform::statsd::Client> statsd;
  std::shared_ptr<platform::influxdb::Client> influx;
  bool influxLoop = false;
};

// A static inside the function is created at the first call, safely even when several threads
// arrive together, and is then the same object for everyone.
PushProcess& PushProcessState() {
  static PushProcess process;
  return process;
}

}  // namespace

std::shared_ptr<Registry> NewDatadogRegistry(std::shared_ptr<platform::statsd::Client> client,
                                             const types::Datadog& config) {
  return BuildRegistry(std::make_shared<StatsdSink>(std::move(client), true), kDatadogNames,
                       config.AddEntryPointsLabels, config.AddServicesLabels, 1s);
}

// The false argument makes every label vanish in With, so the StatsD metrics are totals over all
// entry points or services.
std::shared_ptr<Registry> NewStatsdRegistry(std::shared_ptr<platform::statsd::Client> client,
                                            const types::Statsd& config) {
  return BuildRegistry(std::make_shared<StatsdSink>(std::move(client), false), kStatsdNames,
                       config.AddEntryPointsLabels, config.AddServicesLabels, 1ms);
}

std::shared_ptr<Registry> NewInfluxDBRegistry(std::shared_ptr<platform::influxdb::Client> client,
                                              const types::InfluxDB& config) {
  return BuildRegistry(std::make_shared<InfluxSink>(std::move(client)), kInfluxDBNames, config.AddEntryPointsLabels,
                       config.AddServicesLabels, 1s);
}

std::shared_ptr<Registry> RegisterDatadog(const core::Context& ctx, const types::Datadog& config) {
  auto& p = PushProcessState();
  std::lock_guard lock(p.mu);
  if (!p.datadogLoop) {
    // Set before the loop starts and not reset in this file, so later calls go straight to
    // building a registry.
    p.datadogLoop = true;
    auto client = p.datadog;
    auto address = OrLocal(config.Address, "localhost:8125");
    auto interval = PositiveInterval(config.PushInterval);
    // The closure owns copies of the address and interval and a share of the client, since it
    // keeps running after this function and its config reference are gone. The caller's ctx is not
    // passed to the loop.
    safe::GoWithRecover([client, address, interval] { client->SendLoop({}, interval, "udp", address); });
    log::FromContext(ctx).Debugf("DogStatsD push loop started for {}", address);
  }
  return NewDatadogRegistry(p.datadog, config);
}

std::shared_ptr<Registry> RegisterStatsd(const core::Context& ctx, types::Statsd& config) {
  // Done on every call, ahead of the client check, so the caller sees the filled-in prefix even
  // when the client already exists.
  if (config.Prefix.empty()) config.Prefix = "drovane";
  auto& p = PushProcessState();
  std::lock_guard lock(p.mu);
  if (!p.statsd) {
    // The dot joins prefix and name: "drovane" and service.retries.total become
    // drovane.service.retries.total.
    p.statsd = std::make_shared<platform::statsd::Client>(config.Prefix + ".", platform::statsd::Flavor::kStatsd,
                                                          ClientLogger("statsd"));
    auto client = p.statsd;
    auto address = OrLocal(config.Address, "localhost:8125");
    auto interval = PositiveInterval(config.PushInterval);
    safe::GoWithRecover([client, address, interval] { client->SendLoop({}, interval, "udp", address); });
    log::FromContext(ctx).Debugf("StatsD push loop started for {}", address);
  }
  return NewStatsdRegistry(p.statsd, config);
}

// Changes config in place so that the protocol and address settled here are the ones the writer
// later copies. Whichever branch runs, Protocol is "udp" or "http" at the end.
std::shared_ptr<platform::influxdb::Client> initInfluxDBClient(const core::Context& ctx, types::InfluxDB& config) {
  auto logger = log::FromContext(ctx);
  if (config.Protocol == "udp") {
    // Warns only if the caller had set one of the two; a plain UDP setup stays quiet.
    if (!config.Database.empty() || !config.RetentionPolicy.empty()) {
      logger.Warn("Database and RetentionPolicy options have no effect with UDP.");
      config.Database.clear();
      config.RetentionPolicy.clear();
    }
  } else if (config.Protocol == "http") {
    auto url = platform::wirehttp::ParseURL(config.Address);
    if (!url) {
      // An http or https URL that does not parse falls back on UDP; any other text (a bare host
      // and port, another scheme) is taken as an address that lacks its scheme.
      const std::string lower = platform::core::ToLower(config.Address);
      if (lower.starts_with("http://") || lower.starts_with("https://")) {
        logger.Errorf("Unable to parse the InfluxDB address {}: falling back on UDP.", url.error().What());
        // The address itself is left as it was; only the protocol and the two options that UDP has
        // no use for are changed.
        config.Protocol = "udp";
        config.Database.clear();
        config.RetentionPolicy.clear();
      } else {
        logger.Warnf("InfluxDB address {} should specify a scheme (http or https): falling back on HTTP.",
                     config.Address);
        config.Address = "http://" + config.Address;
      }
    }
  } else {
    // The comparison is exact, so an empty protocol or "HTTP" in capitals ends up here too.
    logger.Warnf("Unsupported protocol {}: falling back on UDP.", config.Protocol);
    config.Protocol = "udp";
    config.Database.clear();
    config.RetentionPolicy.clear();
  }
  // Built last because it reads the database and retention policy after they may have been
  // cleared.
  return std::make_shared<platform::influxdb::Client>(
      platform::influxdb::Tags{},
      platform::influxdb::BatchPointsConfig{.Database = config.Database, .RetentionPolicy = config.RetentionPolicy},
      ClientLogger("influxdb"));
}

std::shared_ptr<Registry> RegisterInfluxDB(const core::Context& ctx, types::InfluxDB& config) {
  auto& p = PushProcessState();
  std::lock_guard lock(p.mu);
  // Must come before the writer is made: this call may change the protocol and address in config,
  // and the writer keeps a copy. On later calls config is not adjusted.
  if (!p.influx) p.influx = initInfluxDBClient(ctx, config);
  if (!p.influxLoop) {
    p.influxLoop = true;
    auto client = p.influx;
    auto writer = std::make_shared<influxDBWriter>(config);
    auto interval = PositiveInterval(config.PushInterval);
    // Both closures hold the writer, so it lives as long as the loop does. The status of each
    // write goes back to the client's loop.
    safe::GoWithRecover([client, writer, interval] {
      client->WriteLoop({}, interval, [writer](const platform::influxdb::BatchPoints& b) { return writer->Write(b); });
    });
  }
  return NewInfluxDBRegistry(p.influx, config);
}

// Any protocol other than exactly "http" is sent over UDP. Username and password are used for HTTP
// only.
core::Result<std::unique_ptr<platform::influxdb::WriteClient>> influxDBWriter::initWriteClient() const {
  if (config_.Protocol == "http") {
    return platform::influxdb::NewHTTPClient(config_.Address, config_.Username, config_.Password);
  }
  return platform::influxdb::NewUDPClient(config_.Address);
}

// Opens a client for each batch and closes it on every path that got one. Nothing is kept between
// batches, so a failed push does not leave a broken connection for the next.
core::Status influxDBWriter::Write(const platform::influxdb::BatchPoints& batch) const {
  auto client = initWriteClient();
  if (!client) return core::Failure(client.error());
  auto status = (*client)->Write(batch);
  if (status) {
    (*client)->Close();
    return core::Ok();
  }
  auto logger = log::WithoutContext().WithField("metricsProviderName", "influxdb");
  // Logged before it is known whether the error can be repaired, so this message can appear for a
  // batch that is written successfully on the second try.
  logger.Errorf("Error while writing to InfluxDB: {}", status.error().What());
  core::Context ctx = log::With(core::Context{}, log::Str("metricsProviderName", "influxdb"));
  // A failure here means there is nothing to retry: it is either the original write error or the
  // error from creating the database.
  if (auto handled = handleWriteError(ctx, **client, status.error()); !handled) {
    (*client)->Close();
    return handled;
  }
  // One retry and no more. Its result is returned as it is, so a second failure is reported to the
  // caller without being logged here.
  auto again = (*client)->Write(batch);
  (*client)->Close();
  return again;
}

// Success means that the cause is removed and the batch should be written again; failure means
// giving up on it.
core::Status influxDBWriter::handleWriteError(const core::Context& ctx, platform::influxdb::WriteClient& client,
                                              const core::Error& err) const {
  // The server's message text is the only sign of a missing database, so any other HTTP error, and
  // every UDP error, is handed back unchanged.
  if (config_.Protocol != "http" || err.What().find("database not found") == std::string::npos) {
    return core::Failure(err);
  }
  auto logger = log::FromContext(ctx);
  // With database "metrics" and retention policy "week" the command reads CREATE DATABASE
  // "metrics" WITH NAME "week"; without a policy it ends after the database name.
  std::string command = "CREATE DATABASE \"" + config_.Database + "\"";
  if (!config_.RetentionPolicy.empty()) command += " WITH NAME \"" + config_.RetentionPolicy + "\"";
  logger.Debugf("InfluxDB database not found: attempting to create one with {}", command);
  if (auto s = client.Query(command, ""); !s) {
    logger.Errorf("Error while creating the InfluxDB database {}", s.error().What());
    // Returns the error of the query, which replaces the original write error in what the caller
    // sees.
    return s;
  }
  logger.Debugf("Successfully created the InfluxDB database {}", config_.Database);
  return core::Ok();
}

}  // namespace engine::metrics

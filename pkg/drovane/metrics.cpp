/*
 * Turns the metrics section into one registry by registering an exporter for each part that is set
 * and combining the results. Without a section, or with none of its parts set, the combined
 * registry is built over an empty list, so callers get a registry in that case too.
 */
#include "pkg/drovane/metrics.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/metrics/push.h"

namespace ombrix::drovane {

namespace metrics = ::engine::metrics;

std::shared_ptr<metrics::Registry> BuildMetricsRegistry(const std::optional<::engine::types::Metrics>& section,
                                                        const ::engine::log::Logger& logger) {
  std::vector<std::shared_ptr<metrics::Registry>> registries;
  if (!section) return metrics::NewMultiRegistry(registries);
  // The push registrations complete their settings in place.
  auto m = *section;
  auto ctxFor = [&](const char* name) {
    return ::engine::log::With(platform::core::Context(), ::engine::log::Str("metricsProviderName", name));
  };
  if (section->Prometheus) {
    // Registration may give no registry; it is then left out and the line below isn't logged.
    if (auto r = metrics::RegisterPrometheus(ctxFor("prometheus"), *section->Prometheus)) {
      registries.push_back(std::move(r));
      logger.Debug("Configured Prometheus metrics");
    }
  }
  if (section->Datadog) {
    registries.push_back(metrics::RegisterDatadog(ctxFor("datadog"), *section->Datadog));
    logger.Debugf("Configured Datadog metrics: pushing to {} once every {}", section->Datadog->Address,
                  section->Datadog->PushInterval.String());
  }
  if (m.StatsD) {
    // Works on the copy m, as registration may fill in settings; logging comes afterwards so that
    // it shows the completed address and interval.
    registries.push_back(metrics::RegisterStatsd(ctxFor("statsd"), *m.StatsD));
    logger.Debugf("Configured StatsD metrics: pushing to {} once every {}", m.StatsD->Address,
                  m.StatsD->PushInterval.String());
  }
  if (m.InfluxDB) {
    registries.push_back(metrics::RegisterInfluxDB(ctxFor("influxdb"), *m.InfluxDB));
    logger.Debugf("Configured InfluxDB metrics: pushing to {} once every {}", m.InfluxDB->Address,
                  m.InfluxDB->PushInterval.String());
  }
  return metrics::NewMultiRegistry(registries);
}

}  // namespace ombrix::drovane

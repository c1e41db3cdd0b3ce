// The Prometheus backend: RegisterPrometheus builds a Registry over one process-wide Prometheus
// registry, whose series state drops, at each scrape, the series of entry points, services and
// servers that the current dynamic configuration no longer holds.
//
//   auto reg = metrics::RegisterPrometheus(ctx, settings);   // null when registration failed
//   metrics::SetDynamicConfig({.entryPoints = {"web"}, .services = {{"svc@file", {"http://a"}}}});
//   std::string text = metrics::PrometheusExpositionText();
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/types/settings.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"
#include "platform/prometheus/prometheus.h"

namespace engine::metrics {

// What the series state keeps of the current dynamic configuration.
struct DynamicConfig {
  std::set<std::string> entryPoints;
  // service name (as in the "service" label) -> its server URLs (as in the "url" label)
  std::map<std::string, std::set<std::string>> services;

  bool hasEntryPoint(const std::string& name) const { return entryPoints.contains(name); }
  bool hasService(const std::string& name) const { return services.contains(name); }
  bool hasServerURL(const std::string& service, const std::string& url) const;
};

std::shared_ptr<Registry> RegisterPrometheus(const platform::core::Context& ctx, const types::Prometheus& settings);

// Hands the series state the dynamic configuration now applied; call after every applied one.
void SetDynamicConfig(DynamicConfig config);

// The process-wide Prometheus registry (shared by every Prometheus Registry of the process).
platform::prometheus::Registry& PrometheusRegistry();

// One scrape of the process-wide registry in the text exposition format: what the
// "prometheus@internal" handler serves.
std::string PrometheusExpositionText();

// The exposition handler over the process-wide registry, served as "prometheus@internal":
// every request gets one scrape in the text format.
platform::http::HandlerPtr PrometheusHandler();

// The identity of a series: "name:" followed by its (label name, value) pairs in name order,
// each name and value written as its length, ":", then the text. Different label sets never
// share an identity.
std::string buildMetricID(const std::string& name, const std::map<std::string, std::string>& labels);

}  // namespace engine::metrics

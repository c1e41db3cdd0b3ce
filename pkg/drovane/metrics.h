// BuildMetricsRegistry: one metrics registry over every exporter the static configuration's
// metrics section names (Prometheus, Datadog, StatsD, InfluxDB, in that order); one that
// records nothing without the section.
//
//   auto registry = BuildMetricsRegistry(config.Configuration.Metrics, logger);
#pragma once

#include <memory>
#include <optional>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/types/metrics.h"

namespace ombrix::drovane {

std::shared_ptr<::engine::metrics::Registry> BuildMetricsRegistry(
    const std::optional<::engine::types::Metrics>& metrics, const ::engine::log::Logger& logger);

}  // namespace ombrix::drovane

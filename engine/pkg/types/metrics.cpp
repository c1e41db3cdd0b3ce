#include "engine/pkg/types/metrics.h"

namespace engine::types {

using namespace std::chrono_literals;

void Prometheus::SetDefaults() {
  Buckets = {0.1, 0.3, 1.2, 5.0};
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
  EntryPoint = "drovane";
  ManualRouting = false;
}

void Datadog::SetDefaults() {
  Address = "localhost:8125";
  PushInterval = 10s;
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
}

void Statsd::SetDefaults() {
  Address = "localhost:8125";
  PushInterval = 10s;
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
  Prefix = "drovane";
}

void InfluxDB::SetDefaults() {
  Address = "localhost:8089";
  Protocol = "udp";
  PushInterval = 10s;
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
}

}  // namespace engine::types

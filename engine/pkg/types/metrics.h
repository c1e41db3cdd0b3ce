// The metrics section of the static configuration: one optional record per backend.
//
//   types::Metrics m;
//   m.Prometheus.emplace();
//   m.Prometheus->SetDefaults();   // buckets 0.1, 0.3, 1.2, 5; both label groups on
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace engine::types {

struct Prometheus {
  std::vector<double> Buckets;  // seconds
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;
  std::string EntryPoint;
  bool ManualRouting = false;

  void SetDefaults();
  friend bool operator==(const Prometheus&, const Prometheus&) = default;
};

struct Datadog {
  std::string Address;
  std::chrono::nanoseconds PushInterval{0};
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;

  void SetDefaults();
  friend bool operator==(const Datadog&, const Datadog&) = default;
};

struct Statsd {
  std::string Address;
  std::chrono::nanoseconds PushInterval{0};
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;
  std::string Prefix;

  void SetDefaults();
  friend bool operator==(const Statsd&, const Statsd&) = default;
};

struct InfluxDB {
  std::string Address;
  std::string Protocol;  // "udp" or "http"
  std::chrono::nanoseconds PushInterval{0};
  std::string Database;
  std::string RetentionPolicy;
  std::string Username;
  std::string Password;
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;

  void SetDefaults();
  friend bool operator==(const InfluxDB&, const InfluxDB&) = default;
};

struct Metrics {
  std::optional<types::Prometheus> Prometheus;
  std::optional<types::Datadog> Datadog;
  std::optional<Statsd> StatsD;
  std::optional<types::InfluxDB> InfluxDB;
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

}  // namespace engine::types

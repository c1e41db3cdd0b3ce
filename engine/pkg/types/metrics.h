// The metrics section of the static configuration: one optional record per exporter.
//
//   types::Metrics m;
//   m.Prometheus.emplace();
//   m.Prometheus->SetDefaults();   // buckets 0.1, 0.3, 1.2, 5; both label groups on
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"

namespace engine::types {

// The member initialisers leave both label groups off and the bucket list absent; the defaults
// come in only when SetDefaults runs. Code that emplaces this record must call it, or these bare
// values stay.
struct Prometheus {
  List<double> Buckets{};  // seconds
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;
  std::string EntryPoint{};
  bool ManualRouting = false;

  void SetDefaults();
  bool operator==(const Prometheus&) const = default;
};

struct Datadog {
  std::string Address{};
  Duration PushInterval{};
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;

  void SetDefaults();
  bool operator==(const Datadog&) const = default;
};

struct Statsd {
  std::string Address{};
  Duration PushInterval{};
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;
  std::string Prefix{};

  void SetDefaults();
  bool operator==(const Statsd&) const = default;
};

struct InfluxDB {
  std::string Address{};
  std::string Protocol{};
  Duration PushInterval{};
  std::string Database{};
  std::string RetentionPolicy{};
  std::string Username{};
  std::string Password{};
  bool AddEntryPointsLabels = false;
  bool AddServicesLabels = false;

  void SetDefaults();
  bool operator==(const InfluxDB&) const = default;
};

struct Metrics {
  // The types:: prefix is needed because the member has the same name as its type and hides it
  // inside this struct. StatsD and Statsd differ in case, so that one needs no prefix.
  std::optional<types::Prometheus> Prometheus{};
  std::optional<types::Datadog> Datadog{};
  std::optional<Statsd> StatsD{};
  std::optional<types::InfluxDB> InfluxDB{};

  // Two absent exporters compare equal, while an absent one differs from a present one even if
  // that holds nothing but initial values.
  bool operator==(const Metrics&) const = default;
};

// The pointer's type alone picks the overload, so the parameter has no name. Argument-dependent
// lookup finds these from other namespaces because they stand beside the records.
const config::parser::TypeInfo& DescribeType(const Prometheus*);
const config::parser::TypeInfo& DescribeType(const Datadog*);
const config::parser::TypeInfo& DescribeType(const Statsd*);
const config::parser::TypeInfo& DescribeType(const InfluxDB*);
const config::parser::TypeInfo& DescribeType(const Metrics*);

}  // namespace engine::types

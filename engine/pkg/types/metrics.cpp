/*
 * Supplies default values for four metrics exporters and describes their fields, and those of the
 * Metrics record that groups them, to the configuration layer. The two halves are separate:
 * SetDefaults assigns values in code, while the descriptions tie each member to its configuration
 * key and help text. A default changed here is therefore not reflected in any description, and the
 * descriptions themselves state no default values.
 */
#include "engine/pkg/types/metrics.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::types {

using namespace std::chrono_literals;

// Assigns all five described fields without looking at their current values, so it has to run
// before user settings are applied; a later call would overwrite them.
void Prometheus::SetDefaults() {
  // Replaces the whole list instead of appending, so repeated calls still leave four buckets, in
  // ascending order.
  Buckets = List<double>{0.1, 0.3, 1.2, 5.0};
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
  EntryPoint = "drovane";
  // Set explicitly so that a record reused after an earlier configuration also returns to false.
  ManualRouting = false;
}

// Covers all four described fields. Unlike Statsd, this record has no prefix among them.
void Datadog::SetDefaults() {
  Address = "localhost:8125";
  // The chrono literal converts implicitly to nanoseconds, so the stored count is 10,000,000,000.
  // A bare 10 passed to Duration would mean ten nanoseconds.
  PushInterval = Duration(10s);
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
}

// Uses the same address, interval and label settings as Datadog, but the values are written out
// separately; changing one exporter's defaults does not affect the other.
void Statsd::SetDefaults() {
  Address = "localhost:8125";
  PushInterval = Duration(10s);
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
  // The same word is Prometheus's default entry point, though the two settings are independent of
  // each other.
  Prefix = "drovane";
}

// Sets five of the nine described fields. Database, RetentionPolicy, Username and Password keep
// whatever they held, and by their descriptions they matter only with the http protocol.
void InfluxDB::SetDefaults() {
  Address = "localhost:8089";
  // The default port goes with this protocol; a configuration that switches to http will normally
  // have to give its own Address too.
  Protocol = "udp";
  PushInterval = Duration(10s);
  AddEntryPointsLabels = true;
  AddServicesLabels = true;
}

// Each entry binds a member pointer to a field name, a configuration key and a help text. The key
// is what appears in JSON: Datadog's PushInterval is written and read as "pushInterval". Renaming
// a key therefore changes which configurations are accepted, while renaming a member only needs
// the pointer updated. A member added to one of these records needs its own entry to be described.
// The four exporters in Metrics also carry "allowEmpty" for both label and file, which the plain
// value fields do not.
OMBRIX_DESCRIBE(
    Prometheus, "types.Prometheus",
    .Field<&Prometheus::Buckets>("Buckets", {.key = "buckets", .description = "Buckets for latency metrics."})
        .Field<&Prometheus::AddEntryPointsLabels>("AddEntryPointsLabels",
                                                  {.key = "addEntryPointsLabels",
                                                   .description = "Enable metrics on entry points."})
        .Field<&Prometheus::AddServicesLabels>("AddServicesLabels", {.key = "addServicesLabels",
                                                                     .description = "Enable metrics on services."})
        .Field<&Prometheus::EntryPoint>("EntryPoint", {.key = "entryPoint", .description = "EntryPoint"})
        .Field<&Prometheus::ManualRouting>("ManualRouting", {.key = "manualRouting", .description = "Manual routing"}))

OMBRIX_DESCRIBE(
    Datadog, "types.Datadog",
    .Field<&Datadog::Address>("Address", {.key = "address", .description = "Datadog's address."})
        .Field<&Datadog::PushInterval>("PushInterval", {.key = "pushInterval", .description = "Datadog push interval."})
        .Field<&Datadog::AddEntryPointsLabels>("AddEntryPointsLabels",
                                               {.key = "addEntryPointsLabels",
                                                .description = "Enable metrics on entry points."})
        .Field<&Datadog::AddServicesLabels>("AddServicesLabels",
                                            {.key = "addServicesLabels", .description = "Enable metrics on services."}))

OMBRIX_DESCRIBE(
    Statsd, "types.Statsd",
    .Field<&Statsd::Address>("Address", {.key = "address", .description = "StatsD address."})
        .Field<&Statsd::PushInterval>("PushInterval", {.key = "pushInterval", .description = "StatsD push interval."})
        .Field<&Statsd::AddEntryPointsLabels>("AddEntryPointsLabels",
                                              {.key = "addEntryPointsLabels",
                                               .description = "Enable metrics on entry points."})
        .Field<&Statsd::AddServicesLabels>("AddServicesLabels",
                                           {.key = "addServicesLabels", .description = "Enable metrics on services."})
        .Field<&Statsd::Prefix>("Prefix", {.key = "prefix", .description = "Prefix to use for metrics collection."}))

OMBRIX_DESCRIBE(
    InfluxDB, "types.InfluxDB",
    .Field<&InfluxDB::Address>("Address", {.key = "address", .description = "InfluxDB address."})
        .Field<&InfluxDB::Protocol>("Protocol",
                                    {.key = "protocol", .description = "InfluxDB address protocol (udp or http)."})
        .Field<&InfluxDB::PushInterval>("PushInterval",
                                        {.key = "pushInterval", .description = "InfluxDB push interval."})
        .Field<&InfluxDB::Database>("Database",
                                    {.key = "database", .description = "InfluxDB database used when protocol is http."})
        .Field<&InfluxDB::RetentionPolicy>("RetentionPolicy",
                                           {.key = "retentionPolicy",
                                            .description = "InfluxDB retention policy used when protocol is http."})
        .Field<&InfluxDB::Username>("Username",
                                    {.key = "username", .description = "InfluxDB username (only with http)."})
        .Field<&InfluxDB::Password>("Password",
                                    {.key = "password", .description = "InfluxDB password (only with http)."})
        .Field<&InfluxDB::AddEntryPointsLabels>("AddEntryPointsLabels",
                                                {.key = "addEntryPointsLabels",
                                                 .description = "Enable metrics on entry points."})
        .Field<&InfluxDB::AddServicesLabels>("AddServicesLabels", {.key = "addServicesLabels",
                                                                   .description = "Enable metrics on services."}))

OMBRIX_DESCRIBE(Metrics, "types.Metrics",
                .Field<&Metrics::Prometheus>("Prometheus", {.key = "prometheus",
                                                            .description = "Prometheus metrics exporter type.",
                                                            .label = "allowEmpty",
                                                            .file = "allowEmpty"})
                    .Field<&Metrics::Datadog>("Datadog", {.key = "datadog",
                                                          .description = "Datadog metrics exporter type.",
                                                          .label = "allowEmpty",
                                                          .file = "allowEmpty"})
                    .Field<&Metrics::StatsD>("StatsD", {.key = "statsD",
                                                        .description = "StatsD metrics exporter type.",
                                                        .label = "allowEmpty",
                                                        .file = "allowEmpty"})
                    .Field<&Metrics::InfluxDB>("InfluxDB", {.key = "influxDB",
                                                            .description = "InfluxDB metrics exporter type.",
                                                            .label = "allowEmpty",
                                                            .file = "allowEmpty"}))

}  // namespace engine::types

// Registries of the push backends: DogStatsD, StatsD and InfluxDB. Each Register call returns a
// Registry whose metrics live in one process-wide client of the backend; the first call of the
// process starts the push loop that sends the client's values every push interval. The settings
// of the first call (address, interval, protocol, credentials, database, prefix) hold for the
// life of the process; later calls take only the two group switches.
//
//   auto reg = metrics::RegisterStatsd(ctx, settings);   // never fails
#pragma once

#include <memory>

#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/types/metrics.h"
#include "platform/core/context.h"
#include "platform/influxdb/influxdb.h"
#include "platform/statsd/statsd.h"

namespace engine::metrics {

std::shared_ptr<Registry> RegisterDatadog(const platform::core::Context& ctx, const types::Datadog& config);
// An empty Prefix is set to "drovane" in `config` itself.
std::shared_ptr<Registry> RegisterStatsd(const platform::core::Context& ctx, types::Statsd& config);
// The protocol checks adjust `config` itself (see initInfluxDBClient).
std::shared_ptr<Registry> RegisterInfluxDB(const platform::core::Context& ctx, types::InfluxDB& config);

// The registries of each backend over a given client; the Register calls use the process-wide
// clients.
std::shared_ptr<Registry> NewDatadogRegistry(std::shared_ptr<platform::statsd::Client> client,
                                             const types::Datadog& config);
std::shared_ptr<Registry> NewStatsdRegistry(std::shared_ptr<platform::statsd::Client> client,
                                            const types::Statsd& config);
std::shared_ptr<Registry> NewInfluxDBRegistry(std::shared_ptr<platform::influxdb::Client> client,
                                              const types::InfluxDB& config);

// Checks and adjusts the protocol settings (messages go to the context's logger) and makes a
// client: "udp" clears Database and RetentionPolicy; "http" needs an address that parses as a
// URL (else UDP) and gets "http://" when it has no http or https scheme; anything else is UDP.
std::shared_ptr<platform::influxdb::Client> initInfluxDBClient(const platform::core::Context& ctx,
                                                               types::InfluxDB& config);

// Writes each batch of the InfluxDB push loop through a write client made for that push; over
// HTTP a missing database is created and the batch written once more.
class influxDBWriter {
 public:
  explicit influxDBWriter(types::InfluxDB config) : config_(std::move(config)) {}
  platform::core::Status Write(const platform::influxdb::BatchPoints& batch) const;

 private:
  platform::core::Result<std::unique_ptr<platform::influxdb::WriteClient>> initWriteClient() const;
  platform::core::Status handleWriteError(const platform::core::Context& ctx, platform::influxdb::WriteClient& client,
                                          const platform::core::Error& err) const;
  types::InfluxDB config_;
};

}  // namespace engine::metrics

// An InfluxDB (1.x) client: gathers counters, gauges and histogram observations between pushes
// into batches of points, and write clients that send a batch in the line protocol over HTTP or
// UDP.
//
//   influxdb::Client c({}, {.Database = "db"}, logFn);
//   c.Add("drovane.x", {{"code", "200"}}, 1);
//   c.WriteLoop(ctx, 10s, writer);   // blocks until ctx ends, hands each batch to writer
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::influxdb {

using Tags = std::vector<std::pair<std::string, std::string>>;

struct Point {
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, double> fields;
  std::chrono::system_clock::time_point time;
};

struct BatchPointsConfig {
  std::string Database;
  std::string RetentionPolicy;
};

struct BatchPoints {
  BatchPointsConfig config;
  std::vector<Point> points;
};

// One point in the line protocol (nanosecond time stamps), without the line feed.
std::string LineProtocol(const Point& point);

// Writes one batch; one write client lives for one push.
class WriteClient {
 public:
  virtual ~WriteClient() = default;
  virtual core::Status Write(const BatchPoints& batch) = 0;
  // Runs a query; a failure of the request or an error in the response is an error.
  virtual core::Status Query(const std::string& command, const std::string& database) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<WriteClient> NewHTTPClient(std::string address, std::string username, std::string password);
core::Result<std::unique_ptr<WriteClient>> NewUDPClient(const std::string& address);

using LogFn = std::function<void(const std::vector<std::string>& keyvals)>;

class Client {
 public:
  Client(Tags tags, BatchPointsConfig batch, LogFn log);

  void Add(const std::string& name, const Tags& tags, double delta);       // counter
  void Set(const std::string& name, const Tags& tags, double value);       // gauge
  void GaugeAdd(const std::string& name, const Tags& tags, double delta);  // gauge
  void Observe(const std::string& name, const Tags& tags, double value);   // histogram

  // A batch of every series gathered since the last call, stamped `now`: counters carry
  // "count", gauges "value", histograms "p50", "p90", "p95" and "p99". Gathering starts anew.
  BatchPoints Drain(std::chrono::system_clock::time_point now);

  using Writer = std::function<core::Status(const BatchPoints&)>;
  // Every `interval` until ctx ends: drain and hand the batch to `writer`; a failure is
  // reported through the log function with "during" "WriteTo".
  void WriteLoop(const core::Context& ctx, std::chrono::nanoseconds interval, const Writer& writer);

 private:
  using Key = std::pair<std::string, Tags>;
  Tags tags_;
  BatchPointsConfig batch_;
  LogFn log_;
  std::mutex mu_;
  std::map<Key, double> counters_;
  std::map<Key, double> gauges_;
  std::map<Key, bool> gaugesChanged_;
  std::map<Key, std::vector<double>> histograms_;
};

}  // namespace platform::influxdb

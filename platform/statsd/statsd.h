// A StatsD and DogStatsD client: gathers counter sums, gauge values and observations between
// pushes and sends them as protocol lines over UDP.
//
//   statsd::Client c("drovane.", statsd::Flavor::kDogStatsd, logFn);
//   c.Count("x.total", {{"code", "200"}}, 1, 1.0);
//   c.SendLoop(ctx, 10s, "udp", "localhost:8125");   // blocks until ctx ends
//
// Safe for concurrent use by many threads; the send loop drains it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"

namespace platform::statsd {

enum class Flavor {
  kStatsd,     // plain StatsD: tags are dropped, observations are timings ("|ms")
  kDogStatsd,  // DogStatsD: tags as "|#k:v,...", observations are histogram values ("|h")
};

using Tags = std::vector<std::pair<std::string, std::string>>;
// Receives the client's own messages as alternating keys and values.
using LogFn = std::function<void(const std::vector<std::string>& keyvals)>;

class Client {
 public:
  Client(std::string prefix, Flavor flavor, LogFn log);

  void Count(const std::string& name, const Tags& tags, double delta, double sampleRate);
  void GaugeSet(const std::string& name, const Tags& tags, double value);
  void GaugeAdd(const std::string& name, const Tags& tags, double delta);
  void Observe(const std::string& name, const Tags& tags, double value, double sampleRate);

  // The lines of everything gathered since the last call; gathering starts anew. Gauges keep
  // their value (an Add continues from it) but are sent only when they changed.
  std::vector<std::string> Drain();

  // Every `interval` until ctx ends: drain and send the lines to `address` over `network`
  // ("udp"). A failed send is reported through the log function with "during" "WriteTo".
  void SendLoop(const core::Context& ctx, std::chrono::nanoseconds interval, const std::string& network,
                const std::string& address);

 private:
  using Key = std::pair<std::string, Tags>;
  std::string Line(const Key& key, const std::string& value, std::string_view type, double sampleRate) const;

  std::string prefix_;
  Flavor flavor_;
  LogFn log_;
  std::mutex mu_;
  std::map<Key, std::pair<double, double>> counters_;  // sum, sample rate
  std::map<Key, double> gauges_;
  std::map<Key, bool> gaugesChanged_;
  std::map<Key, std::pair<std::vector<double>, double>> observations_;
};

}  // namespace platform::statsd

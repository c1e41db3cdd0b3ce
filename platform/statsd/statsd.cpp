/*
 * Gathers metrics in maps and turns them into protocol lines that the send loop pushes over UDP.
 * The recording methods and Drain share one mutex, so a push takes everything gathered up to one
 * moment. Sending happens with the mutex free, so a slow network does not hold up recording.
 * Drained lines are not kept for another try when a push fails.
 */
#include "platform/statsd/statsd.h"

#include <fmt/format.h>

#include <optional>

#include "platform/udp/udp.h"

namespace platform::statsd {

namespace {

constexpr size_t kMaxDatagram = 1432;  // fits an Ethernet MTU with IP and UDP headers

std::string FormatNumber(double v) { return fmt::format("{}", v); }

}  // namespace

Client::Client(std::string prefix, Flavor flavor, LogFn log)
    : prefix_(std::move(prefix)), flavor_(flavor), log_(std::move(log)) {}

void Client::Count(const std::string& name, const Tags& tags, double delta, double sampleRate) {
  std::lock_guard lock(mu_);
  // Plain StatsD keys drop the tags, so counts for code 200 and code 500 under one name add up to
  // a single sum.
  auto& c = counters_[{name, flavor_ == Flavor::kDogStatsd ? tags : Tags{}}];
  c.first += delta;
  // The latest call's rate applies to the whole sum.
  c.second = sampleRate;
}

void Client::GaugeSet(const std::string& name, const Tags& tags, double value) {
  std::lock_guard lock(mu_);
  Key key{name, flavor_ == Flavor::kDogStatsd ? tags : Tags{}};
  gauges_[key] = value;
  // Marked even when the value is the same as before, so every set leads to a line at the next
  // drain.
  gaugesChanged_[key] = true;
}

void Client::GaugeAdd(const std::string& name, const Tags& tags, double delta) {
  std::lock_guard lock(mu_);
  Key key{name, flavor_ == Flavor::kDogStatsd ? tags : Tags{}};
  // An unknown gauge starts from 0. Values outlive a drain: after setting 5 and draining, adding 2
  // sends 7.
  gauges_[key] += delta;
  gaugesChanged_[key] = true;
}

void Client::Observe(const std::string& name, const Tags& tags, double value, double sampleRate) {
  std::lock_guard lock(mu_);
  auto& o = observations_[{name, flavor_ == Flavor::kDogStatsd ? tags : Tags{}}];
  // Every observation is kept and later gets its own line, so memory grows with the calls between
  // drains.
  o.first.push_back(value);
  o.second = sampleRate;
}

// With prefix "app.", name "hits", value 3, type "c", rate 0.5 and the tag code=200, DogStatsD
// gets "app.hits:3|c|@0.5|#code:200". A rate of 1 is left out.
std::string Client::Line(const Key& key, const std::string& value, std::string_view type, double sampleRate) const {
  std::string line = prefix_ + key.first + ":" + value + "|" + std::string(type);
  if (sampleRate != 1.0) line += fmt::format("|@{}", sampleRate);
  if (flavor_ == Flavor::kDogStatsd && !key.second.empty()) {
    line += "|#";
    for (size_t i = 0; i < key.second.size(); ++i) {
      if (i > 0) line += ',';
      line += key.second[i].first + ":" + key.second[i].second;
    }
  }
  return line;
}

std::vector<std::string> Client::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& [key, c] : counters_) lines.push_back(Line(key, FormatNumber(c.first), "c", c.second));
  for (auto& [key, changed] : gaugesChanged_) {
    if (changed) lines.push_back(Line(key, FormatNumber(gauges_[key]), "g", 1.0));
  }
  const std::string_view obsType = flavor_ == Flavor::kDogStatsd ? "h" : "ms";
  for (const auto& [key, o] : observations_) {
    for (double v : o.first) lines.push_back(Line(key, FormatNumber(v), obsType, o.second));
  }
  // The gauge values are left alone here, since later additions continue from them.
  counters_.clear();
  gaugesChanged_.clear();
  observations_.clear();
  return lines;
}

void Client::SendLoop(const core::Context& ctx, std::chrono::nanoseconds interval, const std::string& network,
                      const std::string& address) {
  std::optional<udp::Sender> sender;
  // The wait comes first, so the first push follows one full interval. A true result leaves the
  // loop without a last drain.
  while (!ctx.WaitFor(interval)) {
    auto lines = Drain();
    if (lines.empty()) continue;
    core::Status status = core::Ok();
    if (network != "udp") {
      status = core::Failf("unsupported network {}", network);
    } else if (!sender) {
      auto dialled = udp::Sender::Dial(address);
      if (dialled) {
        sender.emplace(std::move(*dialled));
      } else {
        status = core::Failure(dialled.error());
      }
    }
    // The socket is kept between pushes, so this also runs when no dialling was needed.
    if (status && sender) {
      for (const auto& d : udp::PackLines(lines, kMaxDatagram)) {
        status = sender->Send(d);
        // The first failure ends the push, and its remaining datagrams are not sent.
        if (!status) break;
      }
    }
    if (!status) {
      // Dial again at the next push: the agent may come (back) later.
      sender.reset();
      if (log_) log_({"during", "WriteTo", "err", status.error().What()});
    }
  }
}

}  // namespace platform::statsd

/*
 * Sums counters, keeps gauges and collects histogram observations in maps keyed by name and tags,
 * then turns them into InfluxDB points at each push. The recording calls and Drain share one
 * mutex, so they may run on different threads. WriteLoop drains once per interval and passes the
 * batch to a writer callback, which can send it through either write client. Both clients render
 * points with LineProtocol: the HTTP one posts them as a single body, the UDP one packs the lines
 * into datagrams.
 */
#include "platform/influxdb/influxdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/json/json.h"
#include "platform/udp/udp.h"
#include "platform/wirehttp/wirehttp.h"

namespace platform::influxdb {

namespace {

void EscapeKey(std::string& out, std::string_view text, bool measurement) {
  for (char c : text) {
    if (c == ',' || c == ' ' || (!measurement && c == '=')) out += '\\';
    out += c;
  }
}

// Nearest-rank quantile, without interpolation: the result is one of the observed values. For four
// values and q = 0.5 the rank is ceil(2.0) = 2, so index 1, the second smallest. The vector is
// taken by value because it gets sorted here.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto idx = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  // Rank to zero-based index; a rank of 0 (q = 0) stays 0, since decrementing an unsigned zero
  // would wrap.
  if (idx > 0) --idx;
  return values[std::min(idx, values.size() - 1)];
}

std::string Body(const BatchPoints& batch) {
  std::string body;
  for (const auto& p : batch.points) {
    body += LineProtocol(p);
    body += '\n';
  }
  return body;
}

// The message of an InfluxDB error answer: {"error": "..."} at the top or in a result.
std::string ErrorOf(const std::string& body) {
  // With an error code the parser reports bad JSON instead of throwing; a body that is not a JSON
  // object counts as carrying no message.
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto& o = v.as_object();
  if (auto* e = o.if_contains("error"); e && e->is_string()) return std::string(e->as_string());
  if (auto* r = o.if_contains("results"); r && r->is_array()) {
    for (const auto& res : r->as_array()) {
      if (!res.is_object()) continue;
      if (auto* e = res.as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
    }
  }
  return "";
}

class HTTPClient final : public WriteClient {
 public:
  // Trailing slashes are cut off so that appending "/write" or "/query" cannot produce a double
  // slash.
  HTTPClient(std::string address, std::string username, std::string password)
      : address_(std::move(address)), username_(std::move(username)), password_(std::move(password)) {
    while (address_.ends_with('/')) address_.pop_back();
  }

  core::Status Write(const BatchPoints& batch) override {
    std::string url = address_ + "/write?db=" + wirehttp::QueryEscape(batch.config.Database);
    if (!batch.config.RetentionPolicy.empty()) url += "&rp=" + wirehttp::QueryEscape(batch.config.RetentionPolicy);
    auto res = Send(url, Body(batch), "text/plain; charset=utf-8");
    if (!res) return core::Failure(res.error());
    // Integer division accepts the whole 2xx range, for example 204 / 100 == 2.
    if (res->status / 100 != 2) {
      auto msg = ErrorOf(res->body);
      return core::Failure(
          core::Error(msg.empty() ? fmt::format("unexpected status {}: {}", res->status, res->body) : msg));
    }
    return core::Ok();
  }

  core::Status Query(const std::string& command, const std::string& database) override {
    std::string body = "q=" + wirehttp::QueryEscape(command);
    if (!database.empty()) body += "&db=" + wirehttp::QueryEscape(database);
    auto res = Send(address_ + "/query", body, "application/x-www-form-urlencoded");
    if (!res) return core::Failure(res.error());
    // The body is examined before the status, because InfluxDB can answer 200 and still report a
    // failed statement inside "results".
    auto msg = ErrorOf(res->body);
    if (!msg.empty()) return core::Failure(core::Error(msg));
    if (res->status / 100 != 2) return core::Failf("unexpected status {}: {}", res->status, res->body);
    return core::Ok();
  }

  void Close() override {}

 private:
  core::Result<wirehttp::Response> Send(const std::string& url, std::string body, std::string contentType) {
    wirehttp::Request req{.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", std::move(contentType)}},
                          .body = std::move(body),
                          .user = username_,
                          .password = password_};
    return wirehttp::Do(req);
  }

  std::string address_, username_, password_;
};

class UDPClient final : public WriteClient {
 public:
  explicit UDPClient(udp::Sender sender) : sender_(std::move(sender)) {}
  core::Status Write(const BatchPoints& batch) override {
    std::vector<std::string> lines;
    for (const auto& p : batch.points) lines.push_back(LineProtocol(p));
    // Sending stops at the first datagram that fails; those before it are already out, so a failed
    // Write may have delivered part of the batch.
    for (const auto& d : udp::PackLines(lines, 1024)) {
      if (auto s = sender_.Send(d); !s) return s;
    }
    return core::Ok();
  }
  core::Status Query(const std::string&, const std::string&) override {
    return core::Failf("querying via UDP is not supported");
  }
  void Close() override {}

 private:
  udp::Sender sender_;
};

}  // namespace

std::string LineProtocol(const Point& p) {
  std::string out;
  EscapeKey(out, p.measurement, true);
  for (const auto& [k, v] : p.tags) {
    if (v.empty()) continue;  // the line protocol has no empty tag values
    out += ',';
    EscapeKey(out, k, false);
    out += '=';
    EscapeKey(out, v, false);
  }
  out += ' ';
  bool first = true;
  for (const auto& [k, v] : p.fields) {
    if (!first) out += ',';
    first = false;
    EscapeKey(out, k, false);
    out += fmt::format("={}", v);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.time.time_since_epoch()).count();
  out += fmt::format(" {}", ns);
  return out;
}

std::unique_ptr<WriteClient> NewHTTPClient(std::string address, std::string username, std::string password) {
  return std::make_unique<HTTPClient>(std::move(address), std::move(username), std::move(password));
}

core::Result<std::unique_ptr<WriteClient>> NewUDPClient(const std::string& address) {
  auto sender = udp::Sender::Dial(address);
  if (!sender) return core::Failure(sender.error());
  return std::unique_ptr<WriteClient>(std::make_unique<UDPClient>(std::move(*sender)));
}

Client::Client(Tags tags, BatchPointsConfig batch, LogFn log)
    : tags_(std::move(tags)), batch_(std::move(batch)), log_(std::move(log)) {}

// A series not seen since the last Drain starts at 0. Tags are compared in the order given, so the
// same tags in another order form a separate series.
void Client::Add(const std::string& name, const Tags& tags, double delta) {
  std::lock_guard lock(mu_);
  counters_[{name, tags}] += delta;
}

void Client::Set(const std::string& name, const Tags& tags, double value) {
  std::lock_guard lock(mu_);
  gauges_[{name, tags}] = value;
  gaugesChanged_[{name, tags}] = true;
}

// Adds to the last known value, which survives Drain, unlike a counter's sum.
void Client::GaugeAdd(const std::string& name, const Tags& tags, double delta) {
  std::lock_guard lock(mu_);
  gauges_[{name, tags}] += delta;
  gaugesChanged_[{name, tags}] = true;
}

void Client::Observe(const std::string& name, const Tags& tags, double value) {
  std::lock_guard lock(mu_);
  histograms_[{name, tags}].push_back(value);
}

// Holds the lock from reading to clearing, so an update lands either in this batch or in the next,
// never in both or neither.
BatchPoints Client::Drain(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  BatchPoints batch{.config = batch_, .points = {}};
  auto point = [&](const Key& key) {
    Point p{.measurement = key.first, .tags = {}, .fields = {}, .time = now};
    // The client's own tags go in first, so a tag of the same name given with the call overrides
    // them.
    for (const auto& [k, v] : tags_) p.tags[k] = v;
    for (const auto& [k, v] : key.second) p.tags[k] = v;
    return p;
  };
  for (const auto& [key, sum] : counters_) {
    auto p = point(key);
    p.fields["count"] = sum;
    batch.points.push_back(std::move(p));
  }
  // Walks only the gauges touched since the last drain; presence in this map is the signal, as the
  // stored flag is always true.
  for (const auto& [key, changed] : gaugesChanged_) {
    auto p = point(key);
    p.fields["value"] = gauges_[key];
    batch.points.push_back(std::move(p));
  }
  for (const auto& [key, values] : histograms_) {
    auto p = point(key);
    p.fields["p50"] = Quantile(values, 0.50);
    p.fields["p90"] = Quantile(values, 0.90);
    p.fields["p95"] = Quantile(values, 0.95);
    p.fields["p99"] = Quantile(values, 0.99);
    batch.points.push_back(std::move(p));
  }
  // gauges_ is left out on purpose: GaugeAdd needs the old value to build on.
  counters_.clear();
  gaugesChanged_.clear();
  histograms_.clear();
  return batch;
}

// The writer runs after Drain has released the lock, so recording goes on during a slow push. A
// batch whose write fails is logged and not retried, as its series have already been reset.
void Client::WriteLoop(const core::Context& ctx, std::chrono::nanoseconds interval, const Writer& writer) {
  while (!ctx.WaitFor(interval)) {
    auto batch = Drain(std::chrono::system_clock::now());
    if (batch.points.empty()) continue;
    if (auto s = writer(batch); !s && log_) log_({"during", "WriteTo", "err", s.error().What()});
  }
}

}  // namespace platform::influxdb

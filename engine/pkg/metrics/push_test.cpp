/*
 * Checks that values recorded through a metrics registry leave the process in the wire format of
 * the chosen backend: StatsD, DogStatsD or InfluxDB. Some tests build a client by hand, record
 * through its registry and drain the client in memory, so the exact lines can be compared without
 * a network. Others let registered backends push by themselves to UDP sockets on loopback, check
 * how InfluxDB settings are corrected, or write to a real influxd. The logger and the registered
 * clients are process-wide: a guard object puts the logger back, and the registered clients are
 * confined to one test.
 */
#include "engine/pkg/metrics/push.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/pkg/log/log.h"
#include "platform/core/process_testing.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::metrics {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback that collects the lines it receives.
class UdpListener {
 public:
  UdpListener() : s_(platform::core::testing::BindLoopback(SOCK_DGRAM)), fd_(s_.fd) {}
  ~UdpListener() { close(fd_); }
  std::string Address() const { return s_.Address(); }

  // Waits (bounded) until every wanted line has arrived; returns all lines seen.
  std::vector<std::string> WaitFor(const std::vector<std::string>& wanted) {
    // The lines gathered so far are kept between calls, so a second wait for lines that already
    // came returns at once. On a timeout the result simply lacks the missing lines, and the caller
    // has to check for them.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(lines_.begin(), lines_.end(), w) != lines_.end();
      });
      if (all) break;
      pollfd p{fd_, POLLIN, 0};
      // The short poll timeout brings the loop back to the deadline check even when nothing
      // arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      // The buffer is larger than the biggest UDP payload, so recv does not cut a datagram short.
      char buf[65536];
      auto n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string data(buf, static_cast<size_t>(n));
      size_t start = 0;
      // One datagram may hold several metrics: "a:1|c\nb:2|c" gives two lines, the last one
      // through the check after the loop because it has no newline behind it.
      for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(data.substr(start, nl - start));
      }
      if (start < data.size()) lines_.push_back(data.substr(start));
    }
    return lines_;
  }

 private:
  platform::core::testing::BoundSocket s_;
  int fd_;
  std::vector<std::string> lines_;
};

// Replaces the process-wide logger with one writing into memory for the test's life.
class CapturedLog {
 public:
  // The current logger has to be saved before the body installs the new one, or the destructor
  // would have nothing to restore. The sink is shared with the logger, so the test can read it
  // while code under test writes to it.
  CapturedLog() : old_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New(
        {.level = log::Level::kDebug, .format = log::Format::kText, .sink = sink_, .timestamps = false}));
  }
  ~CapturedLog() { log::SetLogger(old_); }
  // Matches a part of a line, so callers need not know the level or the layout around the message.
  bool Has(std::string_view text) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Logger old_;
  std::shared_ptr<log::MemorySink> sink_;
};

template <typename T>
T WithDefaults() {
  T t;
  t.SetDefaults();
  return t;
}

// Plain StatsD has no tags, so the labels are discarded and the two entry point counts merge into
// one line with the value 2. A failed reload is told apart by its metric name instead.
TEST(PushMetrics, StatsdSharesOneSeriesPerNameAndUsesMilliseconds) {
  auto client = std::make_shared<platform::statsd::Client>("drovane.", platform::statsd::Flavor::kStatsd, nullptr);
  auto reg = NewStatsdRegistry(client, WithDefaults<types::Statsd>());
  EXPECT_TRUE(reg->IsEpEnabled());
  // This backend has no TLS request counter, and a metric that is not offered is a null pointer.
  EXPECT_EQ(reg->EntryPointReqsTLSCounter(), nullptr);
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "code", "200"})->Add(1);
  reg->EntryPointReqsCounter()->With({"entrypoint", "api", "code", "200"})->Add(1);
  reg->ServiceReqDurationHistogram()->With({"service", "s"})->Observe(1500);
  reg->ConfigReloadsFailureCounter()->Add(1);
  reg->ServiceOpenConnsGauge()->With({"service", "s"})->Add(1);
  auto lines = client->Drain();
  // Sorting makes the comparison independent of the order in which the client emits its series.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "drovane.config.reload.total.failure:1|c", "drovane.entrypoint.request.total:2|c",
                       "drovane.service.connections.open:1|g", "drovane.service.request.duration:1500|ms"}));
  EXPECT_TRUE(client->Drain().empty()) << "gathering starts anew after a push";
}

// With tags, each label set is a series of its own, so the "web" and "api" requests stay two lines
// of 1 where plain StatsD gives one line of 2.
TEST(PushMetrics, DogStatsdTagsEveryLabelAfterTheMetricsOwn) {
  auto client = std::make_shared<platform::statsd::Client>("drovane.", platform::statsd::Flavor::kDogStatsd, nullptr);
  auto reg = NewDatadogRegistry(client, WithDefaults<types::Datadog>());
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "code", "200"})->Add(1);
  reg->EntryPointReqsCounter()->With({"entrypoint", "api", "code", "200"})->Add(1);
  // A label name without a value is completed with "unknown", and the failure:true tag that
  // belongs to the metric comes before it.
  reg->ConfigReloadsFailureCounter()->With({"code"})->Add(1);
  reg->EntryPointReqDurationHistogram()->With({"entrypoint", "web"})->Observe(0.5);
  auto lines = client->Drain();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"drovane.config.reload.total:1|c|#failure:true,code:unknown",
                                             "drovane.entrypoint.request.duration:0.5|h|#entrypoint:web",
                                             "drovane.entrypoint.request.total:1|c|#entrypoint:api,code:200",
                                             "drovane.entrypoint.request.total:1|c|#entrypoint:web,code:200"}));
}

// Switching off a group turns its accessors into null pointers, so callers must ask IsEpEnabled or
// IsSvcEnabled first, while the reload metrics exist regardless.
TEST(PushMetrics, GroupsOffLeaveOnlyReloadMetrics) {
  auto client = std::make_shared<platform::statsd::Client>("drovane.", platform::statsd::Flavor::kDogStatsd, nullptr);
  types::Datadog d = WithDefaults<types::Datadog>();
  d.AddEntryPointsLabels = false;
  d.AddServicesLabels = false;
  auto reg = NewDatadogRegistry(client, d);
  EXPECT_FALSE(reg->IsEpEnabled());
  EXPECT_FALSE(reg->IsSvcEnabled());
  EXPECT_NE(reg->ConfigReloadsCounter(), nullptr);
  EXPECT_NE(reg->LastConfigReloadFailureGauge(), nullptr);
  EXPECT_EQ(reg->EntryPointReqsCounter(), nullptr);
  EXPECT_EQ(reg->ServiceServerUpGauge(), nullptr);
  // Joining registries must not switch on a group that none of the members has.
  auto joined = NewMultiRegistry({reg});
  EXPECT_FALSE(joined->IsEpEnabled());
}

// The process-wide clients: every assertion on them lives in this one test, since the first
// registration's address holds for the rest of the process.
TEST(PushMetrics, RegisteredBackendsPushToTheFirstAgent) {
  UdpListener statsdAgent, dogAgent, otherAgent;
  auto sd = WithDefaults<types::Statsd>();
  // Registration writes the default back into the caller's config: an empty prefix goes in and
  // "drovane" comes out.
  sd.Prefix = "";
  sd.Address = statsdAgent.Address();
  // The short interval lets several pushes fit easily into the time WaitFor allows.
  sd.PushInterval = 50ms;
  auto first = RegisterStatsd({}, sd);
  EXPECT_EQ(sd.Prefix, "drovane");
  // Both registries feed the same process-wide client, so values recorded through either one reach
  // the same agent.
  auto second = RegisterStatsd({}, sd);
  first->EntryPointReqsCounter()->With({"entrypoint", "web"})->Add(1);
  second->ServiceRetriesCounter()->With({"service", "s"})->Add(3);
  statsdAgent.WaitFor({"drovane.entrypoint.request.total:1|c", "drovane.service.retries.total:3|c"});

  auto dd = WithDefaults<types::Datadog>();
  dd.Address = dogAgent.Address();
  dd.PushInterval = 50ms;
  auto d1 = RegisterDatadog({}, dd);
  // The second registration names another agent, yet its metric is expected at the first one,
  // which shows that the later address is ignored.
  dd.Address = otherAgent.Address();
  auto d2 = RegisterDatadog({}, dd);
  d2->ServiceReqsCounter()->With({"service", "svc", "code", "200"})->Add(1);
  auto lines = dogAgent.WaitFor({"drovane.service.request.total:1|c|#service:svc,code:200"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "drovane.service.request.total:1|c|#service:svc,code:200"),
            lines.end());
  // The listener remembers earlier lines, so this returns without waiting if the StatsD lines came
  // in before the Datadog part.
  lines = statsdAgent.WaitFor({"drovane.entrypoint.request.total:1|c", "drovane.service.retries.total:3|c"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "drovane.service.retries.total:3|c"), lines.end());
}

// The client setup corrects the config in place, so each case lists the settings before and after
// the call plus a piece of the expected warning. An empty wantLog means that the log is not
// checked.
TEST(PushMetrics, InfluxDBProtocolChecks) {
  struct Case {
    std::string protocol, address, database;
    std::string wantProtocol, wantAddress, wantDatabase, wantLog;
  };
  const Case cases[] = {
      {"udp", "localhost:8089", "db", "udp", "localhost:8089", "",
       "Database and RetentionPolicy options have no effect with UDP."},
      {"UDP", "localhost:8089", "db", "udp", "localhost:8089", "", "Unsupported protocol UDP: falling back on UDP."},
      {"http", "localhost:8086", "db", "http", "http://localhost:8086", "db",
       "InfluxDB address localhost:8086 should specify a scheme (http or https): falling back on HTTP."},
      {"http", "http://[::1", "db", "udp", "http://[::1", "", "Unable to parse the InfluxDB address"},
      {"http", "https://influx:8086", "db", "http", "https://influx:8086", "db", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a warning from an earlier case from satisfying a later
    // one.
    CapturedLog logs;
    types::InfluxDB cfg = WithDefaults<types::InfluxDB>();
    cfg.Protocol = c.protocol;
    cfg.Address = c.address;
    cfg.Database = c.database;
    auto client = initInfluxDBClient({}, cfg);
    EXPECT_NE(client, nullptr);
    EXPECT_EQ(cfg.Protocol, c.wantProtocol) << c.protocol << " " << c.address;
    EXPECT_EQ(cfg.Address, c.wantAddress);
    EXPECT_EQ(cfg.Database, c.wantDatabase);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.Has(c.wantLog)) << c.wantLog;
    }
  }
}

// Each kind of metric has its own fields: a counter gives count, a gauge gives value and a
// histogram gives percentiles. Observing 1 to 100 once each makes the percentiles easy to see: p50
// is 50 and p99 is 99.
TEST(PushMetrics, InfluxDBBatchesSummariseEachKind) {
  auto client = std::make_shared<platform::influxdb::Client>(platform::influxdb::Tags{},
                                                             platform::influxdb::BatchPointsConfig{}, nullptr);
  auto reg = NewInfluxDBRegistry(client, WithDefaults<types::InfluxDB>());
  reg->EntryPointReqsCounter()->With({"entrypoint", "web"})->Add(2);
  reg->EntryPointOpenConnsGauge()->With({"entrypoint", "web"})->Set(7);
  for (int i = 1; i <= 100; ++i) reg->ServiceReqDurationHistogram()->With({"service", "s"})->Observe(i);
  // A fixed time of one second after the epoch makes the timestamps predictable: 1000000000
  // nanoseconds.
  auto batch = client->Drain(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  std::vector<std::string> lines;
  for (const auto& p : batch.points) lines.push_back(platform::influxdb::LineProtocol(p));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "drovane.entrypoint.connections.open,entrypoint=web value=7 1000000000",
                       "drovane.entrypoint.requests.total,entrypoint=web count=2 1000000000",
                       "drovane.service.request.duration,service=s p50=50,p90=90,p95=95,p99=99 1000000000"}));
}

// A real InfluxDB server on loopback, started from its Debian package.
class InfluxServer {
 public:
  InfluxServer() {
    // Without the binary the object stays empty: Ready is false and the destructor finds no
    // directory to remove.
    if (!std::filesystem::exists("/usr/bin/influxd")) return;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's data.
    dir_ = std::filesystem::temp_directory_path() / ("ombrix-influx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = platform::core::testing::FreeLoopbackPort();
    auto rpc = platform::core::testing::FreeLoopbackPort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server starts and reads it.
    std::ofstream(dir_ / "influxdb.conf") << "reporting-disabled = true\n"
                                          << "bind-address = \"127.0.0.1:" << rpc << "\"\n"
                                          << "[meta]\n  dir = \"" << (dir_ / "meta").string() << "\"\n"
                                          << "[data]\n  dir = \"" << (dir_ / "data").string() << "\"\n"
                                          << "  wal-dir = \"" << (dir_ / "wal").string() << "\"\n"
                                          << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                                          << "  log-enabled = false\n";
    influxd_ = platform::core::testing::ChildProcess({"/usr/bin/influxd", "-config", (dir_ / "influxdb.conf").string()},
                                                     {.output = (dir_ / "influxd.log").string()});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The server needs time to open its port, so failed requests are expected here and simply
      // retried until the deadline.
      auto r = platform::wirehttp::Get(URL() + "/ping", 1000ms);
      if (r && r->status == 204) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  ~InfluxServer() {
    // The server must be stopped before its directory is removed, or it could still be writing
    // there.
    influxd_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  platform::core::testing::ChildProcess influxd_;
  bool ready_ = false;
};

TEST(PushMetrics, InfluxDBOverHTTPCreatesTheDatabaseAndStoresPoints) {
  if (!std::filesystem::exists("/usr/bin/influxd")) GTEST_SKIP() << "influxd is not installed";
  InfluxServer server;
  ASSERT_TRUE(server.Ready()) << "influxd did not answer /ping";
  CapturedLog logs;
  types::InfluxDB cfg = WithDefaults<types::InfluxDB>();
  cfg.Protocol = "http";
  cfg.Address = server.URL();
  cfg.Database = "drovane_test";
  auto client = initInfluxDBClient({}, cfg);
  auto reg = NewInfluxDBRegistry(client, cfg);
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "code", "200"})->Add(3);
  reg->ServiceReqDurationHistogram()->With({"service", "whoami"})->Observe(0.25);
  // Writing by hand instead of waiting for a push gives the test the status of this one write. The
  // database does not exist yet, so the same call has to meet the error, create the database and
  // still store the points.
  influxDBWriter writer(cfg);
  auto status = writer.Write(client->Drain(std::chrono::system_clock::now()));
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_TRUE(logs.Has("Error while writing to InfluxDB: database not found"));
  EXPECT_TRUE(logs.Has("Successfully created the InfluxDB database drovane_test"));

  auto q = platform::wirehttp::Get(
      server.URL() + "/query?db=drovane_test&q=" +
      platform::wirehttp::QueryEscape(
          "SELECT \"count\",\"entrypoint\",\"code\" FROM \"drovane.entrypoint.requests.total\""));
  ASSERT_TRUE(q);
  EXPECT_NE(q->body.find("\"columns\":[\"time\",\"count\",\"entrypoint\",\"code\"]"), std::string::npos) << q->body;
  // The match starts after the timestamp, which differs from run to run.
  EXPECT_NE(q->body.find(",3,\"web\",\"200\"]"), std::string::npos) << q->body;
  q = platform::wirehttp::Get(server.URL() + "/query?db=drovane_test&q=" +
                              platform::wirehttp::QueryEscape("SELECT p99 FROM \"drovane.service.request.duration\""));
  ASSERT_TRUE(q);
  // With a single observation every percentile is that value, so p99 is 0.25.
  EXPECT_NE(q->body.find(",0.25]"), std::string::npos) << q->body;
}

}  // namespace
}  // namespace engine::metrics

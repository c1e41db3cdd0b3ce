// A real Prometheus server (Debian package "prometheus") scrapes the exposition and its query
// API shows the series with the labels the registry gave them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/pkg/metrics/prometheus.h"
#include "platform/core/process_testing.h"
#include "platform/json/json.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::metrics {
namespace {

using namespace std::chrono_literals;

// Answers every request on loopback with one scrape of the process-wide registry.
class ExpositionServer {
 public:
  ExpositionServer() {
    auto s = platform::core::testing::BindLoopback(SOCK_STREAM, 16, {SO_REUSEADDR});
    fd_ = s.fd;
    port_ = s.port;
    // Started last, because the loop reads the descriptor set just above.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the request head. Silence for 2 s or a closed
        // connection ends the wait too, and the reply is sent regardless; the path is never looked
        // at.
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 2000) <= 0) break;
          auto n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        auto body = PrometheusExpositionText();
        auto resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE
        // would kill the test process.
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~ExpositionServer() {
    stop_ = true;
    // Join before closing, or the loop could poll a descriptor number that has been closed or
    // reused.
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PrometheusScrape, RealPrometheusSeesTheSeries) {
  if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus is not installed";
  types::Prometheus settings;
  settings.SetDefaults();
  auto reg = RegisterPrometheus({}, settings);
  ASSERT_TRUE(reg);
  // Without "web" here the first scrape would emit the series once and then drop it, and later
  // scrapes would no longer contain it.
  SetDynamicConfig({.entryPoints = {"web"}, .services = {}});
  // The label order differs from the declared one, which is harmless because labels are matched by
  // name.
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "method", "GET", "protocol", "http", "code", "200"})->Add(7);

  ExpositionServer exposition;
  auto dir = std::filesystem::temp_directory_path() / ("ombrix-prometheus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint16_t webPort = platform::core::testing::FreeLoopbackPort();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts. The 1 s interval replaces Prometheus's default of one minute, which would use up
  // most of the deadline.
  std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                        << "scrape_configs:\n  - job_name: drovane\n    static_configs:\n"
                                        << "      - targets: ['127.0.0.1:" << exposition.Port() << "']\n";
  pid_t pid = fork();
  if (pid == 0) {
    auto logfile = (dir / "prometheus.log").string();
    freopen(logfile.c_str(), "w", stdout);
    freopen(logfile.c_str(), "w", stderr);
    auto config = "--config.file=" + (dir / "prometheus.yml").string();
    auto storage = "--storage.tsdb.path=" + (dir / "data").string();
    auto listen = "--web.listen-address=127.0.0.1:" + std::to_string(webPort);
    execl("/usr/bin/prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(), nullptr);
    // Reached only if execl fails; _exit ends the child without running the test program's exit
    // handlers a second time.
    _exit(127);
  }
  std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  std::string found;
  // Leaves time for the server to start and finish a first scrape; the loop ends as soon as a
  // series appears.
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline && found.empty()) {
    std::this_thread::sleep_for(500ms);
    auto res = platform::wirehttp::Get(base + "/api/v1/query?query=drovane_entrypoint_requests_total", 2000ms);
    // A refused connection or an error status is expected while the server starts, so both just
    // lead to another try.
    if (!res || res->status != 200) continue;
    auto v = json::parse(res->body);
    const auto& result = v.at("data").at("result").as_array();
    if (!result.empty()) found = json::serialize(result[0]);
  }
  // Stops the server and removes its files before the assertion below, because a failing ASSERT
  // returns from the test at once and would leave both behind.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(found.empty()) << "Prometheus never showed the series";
  auto series = json::parse(found);
  const auto& metric = series.at("metric").as_object();
  EXPECT_EQ(metric.at("__name__").as_string(), "drovane_entrypoint_requests_total");
  EXPECT_EQ(metric.at("entrypoint").as_string(), "web");
  EXPECT_EQ(metric.at("code").as_string(), "200");
  EXPECT_EQ(metric.at("method").as_string(), "GET");
  EXPECT_EQ(metric.at("protocol").as_string(), "http");
  // The query API gives a sample as a pair of timestamp and value, with the value as a string,
  // hence index 1 and the text "7".
  EXPECT_EQ(series.at("value").as_array()[1].as_string(), "7");
}

}  // namespace
}  // namespace engine::metrics

#include "engine/pkg/middlewares/metrics/metrics.h"

#include <gtest/gtest.h>

#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/middlewares/accesslog/recorder_testing.h"

namespace engine::middlewares::metrics {
namespace {

namespace http = platform::http;
using testing::Recorder;
using testing::RunTask;

bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

std::shared_ptr<engine::metrics::Registry> Prometheus() {
  types::Prometheus p;
  p.SetDefaults();
  return engine::metrics::NewMultiRegistry({engine::metrics::RegisterPrometheus({}, p)});
}

http::HandlerPtr Answer(int status, bool* sawOpen = nullptr) {
  return http::HandlerFunc([status, sawOpen](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
    if (sawOpen != nullptr) {
      *sawOpen = Has(engine::metrics::PrometheusExpositionText(),
                     "drovane_entrypoint_open_connections{entrypoint=\"web\",method=\"GET\",protocol=\"http\"} 1");
    }
    if (status != 0) w.WriteHeader(status);
    co_await w.Write("x");
  });
}

TEST(MetricsMiddleware, EntryPointCountsDurationsAndOpenRequests) {
  auto reg = Prometheus();
  engine::metrics::SetDynamicConfig({.entryPoints = {"web"}, .services = {{"whoami@file", {}}}});
  bool sawOpen = false;
  auto h = *WrapEntryPointHandler({}, reg, "web")(Answer(404, &sawOpen));
  http::Request req;
  req.method = "GET";
  Recorder w;
  RunTask(testing::Serve(*h, w, req));
  EXPECT_TRUE(sawOpen);
  auto text = engine::metrics::PrometheusExpositionText();
  const std::string labels = "code=\"404\",entrypoint=\"web\",method=\"GET\",protocol=\"http\"";
  EXPECT_TRUE(Has(text, "drovane_entrypoint_requests_total{" + labels + "} 1")) << text;
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_count{" + labels + "} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_open_connections{entrypoint=\"web\",method=\"GET\",protocol=\"http\"} 0"));
  EXPECT_EQ(text.find("drovane_entrypoint_requests_tls_total{"), std::string::npos)
      << "a plain request touches no TLS counter";

  // A body without WriteHeader is counted as 200; TLS requests count on the TLS counter.
  auto svc = NewServiceMiddleware({}, Answer(0), reg, "whoami@file");
  http::Request tlsReq;
  tlsReq.method = "POST";
  auto& tlsState = tlsReq.tls.emplace();
  tlsState.version = http::kVersionTLS13;
  tlsState.cipher_suite_name = "TLS_AES_128_GCM_SHA256";
  RunTask(testing::Serve(*svc, w, tlsReq));
  text = engine::metrics::PrometheusExpositionText();
  EXPECT_TRUE(Has(
      text, "drovane_service_requests_total{code=\"200\",method=\"POST\",protocol=\"http\",service=\"whoami@file\"} 1"))
      << text;
  EXPECT_TRUE(Has(text,
                  "drovane_service_requests_tls_total{service=\"whoami@file\",tls_cipher=\"TLS_AES_128_GCM_SHA256\","
                  "tls_version=\"1.3\"} 1"));
}

TEST(MetricsMiddleware, PanicRestoresTheGaugeOnly) {
  auto reg = Prometheus();
  engine::metrics::SetDynamicConfig({.entryPoints = {"panic"}, .services = {}});
  auto boom = http::HandlerFunc([](http::ResponseWriter&, http::Request&) -> http::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  auto h = NewEntryPointMiddleware({}, boom, reg, "panic");
  http::Request req;
  Recorder w;
  EXPECT_THROW(RunTask(testing::Serve(*h, w, req)), std::runtime_error);
  auto text = engine::metrics::PrometheusExpositionText();
  EXPECT_TRUE(Has(text, "drovane_entrypoint_open_connections{entrypoint=\"panic\",method=\"GET\",protocol=\"http\"} 0"))
      << text;
  EXPECT_EQ(text.find("drovane_entrypoint_requests_total{code=\"200\",entrypoint=\"panic\""), std::string::npos);
  EXPECT_EQ(text.find("drovane_entrypoint_request_duration_seconds_count{code=\"200\",entrypoint=\"panic\""),
            std::string::npos);
}

TEST(MetricsMiddleware, LabelValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string protocol;
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}, "websocket"},
      {{{"Accept", "text/html, text/event-stream"}}, "sse"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Accept", "text/event-stream"}}, "websocket"},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}}, "http"},
      {{}, "http"},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    EXPECT_EQ(getRequestProtocol(r), c.protocol);
  }
  http::Request r;
  r.method = "G\xff";
  EXPECT_EQ(getMethod(r), "NON_UTF8_HTTP_METHOD");
  r.method = "GET";
  EXPECT_EQ(getMethod(r), "GET");
  for (auto [v, want] : {std::pair{http::kVersionTLS10, "1.0"},
                         {http::kVersionTLS11, "1.1"},
                         {http::kVersionTLS12, "1.2"},
                         {http::kVersionTLS13, "1.3"},
                         {uint16_t{0x0300}, "unknown"}}) {
    r.tls.emplace().version = v;
    EXPECT_EQ(getRequestTLSVersion(r), want);
  }
  EXPECT_EQ(getRequestTLSCipher(r), "unknown");
}

}  // namespace
}  // namespace engine::middlewares::metrics

/*
 * These tests drive the Prometheus metrics from outside: register a registry, name the live entry
 * points and services with SetDynamicConfig, update series through With, then look for exact lines
 * in the exposition text. PrometheusExpositionText takes no registry, so series and configuration
 * are shared by the process and one test can leave its mark on the next. Reading the text is
 * itself a step: a series whose entry point, service or server has left the configuration shows in
 * one more read and is dropped after it. The number and order of reads in a test therefore matter.
 */
#include "engine/pkg/metrics/prometheus.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/accesslog/recorder_testing.h"

namespace engine::metrics {
namespace {

// The added newline ties the match to the end of a line, so a line expected to end in "} 1" is not
// satisfied by "} 12". The start is not tied, so the text may also match after other characters.
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }
bool HasAny(const std::string& text, const std::string& prefix) { return text.find(prefix) != std::string::npos; }

types::Prometheus Defaults() {
  types::Prometheus p;
  p.SetDefaults();
  return p;
}

// The ID has to be injective over name and labels, because two label sets that share an ID would
// be counted as one series.
TEST(PrometheusMetrics, MetricIDTellsEveryLabelSetApart) {
  using Labels = std::map<std::string, std::string>;
  // Each case pairs two label sets that a careless encoding would flatten into the same text.
  // Joining with "|", for example, turns both {"a": "b|c"} and {"a|b": "c"} into a|b|c.
  struct Case {
    const char* name;
    Labels a, b;
  } cases[] = {
      {"values swapped between labels", {{"service", "a"}, {"url", "b"}}, {{"service", "b"}, {"url", "a"}}},
      {"a name and a value swapped", {{"code", "200"}}, {{"200", "code"}}},
      {"a separator inside a value", {{"a", "b|c"}}, {{"a|b", "c"}}},
      {"one label or two", {{"a", "b:1:c"}}, {{"a", "b"}, {"c", ""}}},
      {"no label or an empty one", {}, {{"", ""}}},
  };
  for (const auto& c : cases) EXPECT_NE(buildMetricID("x", c.a), buildMetricID("x", c.b)) << c.name;
  EXPECT_NE(buildMetricID("x", {}), buildMetricID("y", {}));
  // The order in which labels are written must not matter, or one series would split in two
  // depending on the caller.
  EXPECT_EQ(buildMetricID("x", {{"code", "200"}, {"service", "whoami"}}),
            buildMetricID("x", {{"service", "whoami"}, {"code", "200"}}));
}

// Two series whose label values are the same texts in other places are two series: removing
// one service drops its series and keeps the other.
TEST(PrometheusMetrics, SeriesWithSwappedLabelValuesAreKeptApart) {
  auto reg = RegisterPrometheus({}, Defaults());
  ASSERT_TRUE(reg);
  // Each service's name is the other's server URL, so both series hold the same two values and
  // differ only in which label carries which.
  SetDynamicConfig({.entryPoints = {}, .services = {{"a@file", {"b@file"}}, {"b@file", {"a@file"}}}});
  reg->ServiceServerUpGauge()->With({"service", "a@file", "url", "b@file"})->Set(1);
  reg->ServiceServerUpGauge()->With({"service", "b@file", "url", "a@file"})->Set(1);

  // Drops a@file as a service while a@file stays in use as the URL of b@file's server.
  SetDynamicConfig({.entryPoints = {}, .services = {{"b@file", {"a@file"}}}});
  PrometheusExpositionText();  // the removed service's series shows once more
  auto text = PrometheusExpositionText();
  // The pattern includes the label name, so the surviving series with url="a@file" does not trip
  // it.
  EXPECT_FALSE(HasAny(text, "service=\"a@file\"")) << text;
  EXPECT_TRUE(Has(text, "drovane_service_server_up{service=\"b@file\",url=\"a@file\"} 1")) << text;
  // Emptying the configuration and reading once uses up the last showing of the remaining series,
  // so that it does not appear in a later test.
  SetDynamicConfig({});
  PrometheusExpositionText();
}

TEST(PrometheusMetrics, SeriesHaveExactNamesLabelsAndBuckets) {
  auto reg = RegisterPrometheus({}, Defaults());
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->IsEpEnabled());
  EXPECT_TRUE(reg->IsSvcEnabled());
  // The entry point, service and server are declared before any read, since a series that the
  // configuration does not hold would be treated as removed.
  SetDynamicConfig({.entryPoints = {"web"}, .services = {{"whoami@file", {"http://10.0.0.1:80"}}}});

  // Labels go in as a flat list of alternating names and values in any order; the exposition
  // prints them sorted by name, so code comes first below.
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "method", "GET", "protocol", "http", "code", "200"})->Add(1);
  // 0.2 lies between the default bounds 0.1 and 0.3. Buckets are cumulative, so the expected
  // counts are 0 for 0.1 and 1 for 0.3, 1.2, 5 and +Inf.
  reg->EntryPointReqDurationHistogram()
      ->With({"entrypoint", "web", "method", "GET", "protocol", "http", "code", "200"})
      ->Observe(0.2);
  reg->EntryPointOpenConnsGauge()->With({"entrypoint", "web", "method", "GET", "protocol", "http"})->Add(1);
  reg->EntryPointReqsTLSCounter()
      ->With({"entrypoint", "web", "tls_version", "1.3", "tls_cipher", "TLS_AES_128_GCM_SHA256"})
      ->Add(1);
  // Adding 2 shows that the counter takes the given delta and does not merely count calls.
  reg->ServiceReqsCounter()
      ->With({"service", "whoami@file", "method", "GET", "protocol", "http", "code", "404"})
      ->Add(2);
  reg->ServiceServerUpGauge()->With({"service", "whoami@file", "url", "http://10.0.0.1:80"})->Set(1);
  reg->ServiceRetriesCounter()->With({"service", "whoami@file"})->Add(1);

  auto text = PrometheusExpositionText();
  EXPECT_TRUE(Has(text, "# HELP drovane_config_reloads_total Config reloads")) << text;
  EXPECT_TRUE(Has(text, "# TYPE drovane_config_reloads_total counter"));
  // The reload series have no labels and are printed at zero before anything has updated them.
  EXPECT_TRUE(Has(text, "drovane_config_reloads_total 0"));
  EXPECT_TRUE(Has(text, "drovane_config_reloads_failure_total 0"));
  EXPECT_TRUE(Has(text, "drovane_config_last_reload_success 0"));
  EXPECT_TRUE(Has(text, "drovane_config_last_reload_failure 0"));
  EXPECT_TRUE(Has(
      text, "drovane_entrypoint_requests_total{code=\"200\",entrypoint=\"web\",method=\"GET\",protocol=\"http\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_open_connections{entrypoint=\"web\",method=\"GET\",protocol=\"http\"} 1"));
  EXPECT_TRUE(Has(text,
                  "drovane_entrypoint_requests_tls_total{entrypoint=\"web\",tls_cipher=\"TLS_AES_128_GCM_SHA256\",tls_"
                  "version=\"1.3\"} 1"));
  // Shared label text in sorted order. The le label is appended behind it and is not sorted in
  // among the others.
  const std::string ep = "code=\"200\",entrypoint=\"web\",method=\"GET\",protocol=\"http\"";
  EXPECT_TRUE(Has(text, "# TYPE drovane_entrypoint_request_duration_seconds histogram"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_bucket{" + ep + ",le=\"0.1\"} 0"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_bucket{" + ep + ",le=\"0.3\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_bucket{" + ep + ",le=\"1.2\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_bucket{" + ep + ",le=\"5\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_bucket{" + ep + ",le=\"+Inf\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_entrypoint_request_duration_seconds_count{" + ep + "} 1"));
  EXPECT_TRUE(Has(
      text, "drovane_service_requests_total{code=\"404\",method=\"GET\",protocol=\"http\",service=\"whoami@file\"} 2"));
  EXPECT_TRUE(Has(text, "drovane_service_server_up{service=\"whoami@file\",url=\"http://10.0.0.1:80\"} 1"));
  EXPECT_TRUE(Has(text, "drovane_service_retries_total{service=\"whoami@file\"} 1"));
  EXPECT_TRUE(Has(text, "# HELP drovane_service_server_up service server is up, described by gauge value of 0 or 1."));

  // Kept while the configuration holds them, and they keep counting.
  reg->EntryPointReqsCounter()->With({"entrypoint", "web", "method", "GET", "protocol", "http", "code", "200"})->Add(1);
  // The second read expects 1 + 1 = 2: reading the text does not reset a counter, and a second
  // With with the same labels reaches the same series.
  text = PrometheusExpositionText();
  EXPECT_TRUE(Has(text, "drovane_entrypoint_requests_total{" + ep + "} 2"));
}

// Removal works at three levels here: one server of a service, a whole service, and an entry
// point. Each is checked with two reads, the first still showing the series and the second without
// it.
TEST(PrometheusMetrics, SeriesOfRemovedEntryPointServiceAndServerAreDropped) {
  auto reg = RegisterPrometheus({}, Defaults());
  ASSERT_TRUE(reg);
  // Two servers under one service, so that one can leave while the service itself stays.
  SetDynamicConfig({.entryPoints = {"api"}, .services = {{"gone@file", {"http://a:80", "http://b:80"}}}});
  reg->EntryPointReqsCounter()->With({"entrypoint", "api", "method", "GET", "protocol", "http", "code", "200"})->Add(1);
  reg->ServiceReqsCounter()->With({"service", "gone@file", "method", "GET", "protocol", "http", "code", "200"})->Add(1);
  reg->ServiceServerUpGauge()->With({"service", "gone@file", "url", "http://a:80"})->Set(1);
  reg->ServiceServerUpGauge()->With({"service", "gone@file", "url", "http://b:80"})->Set(1);

  // Server b leaves: its series shows once more, then is gone; the service's others stay.
  SetDynamicConfig({.entryPoints = {"api"}, .services = {{"gone@file", {"http://a:80"}}}});
  auto text = PrometheusExpositionText();
  EXPECT_TRUE(HasAny(text, "url=\"http://b:80\""));
  text = PrometheusExpositionText();
  EXPECT_FALSE(HasAny(text, "url=\"http://b:80\"")) << text;
  EXPECT_TRUE(HasAny(text, "url=\"http://a:80\""));
  // The service's request series has no url label, so losing one server must not take it away.
  EXPECT_TRUE(HasAny(
      text, "drovane_service_requests_total{code=\"200\",method=\"GET\",protocol=\"http\",service=\"gone@file\"}"));

  // The service and the entry point leave.
  SetDynamicConfig({});
  // This first read after the removal must come before the absence checks; without it they would
  // run against the text that still shows the series.
  text = PrometheusExpositionText();
  EXPECT_TRUE(HasAny(text, "service=\"gone@file\""));
  text = PrometheusExpositionText();
  EXPECT_FALSE(HasAny(text, "service=\"gone@file\"")) << text;
  EXPECT_FALSE(HasAny(text, "entrypoint=\"api\""));
  EXPECT_TRUE(Has(text, "drovane_config_reloads_total 0")) << "unlabelled series are never outdated";

  // A dropped series starts from zero when updated again.
  SetDynamicConfig({.entryPoints = {"api"}, .services = {}});
  // The same labels already counted 1 before the drop. Expecting 1 again, and not 2, proves that
  // the old value was discarded with the series.
  reg->EntryPointReqsCounter()->With({"entrypoint", "api", "method", "GET", "protocol", "http", "code", "200"})->Add(1);
  text = PrometheusExpositionText();
  EXPECT_TRUE(Has(
      text, "drovane_entrypoint_requests_total{code=\"200\",entrypoint=\"api\",method=\"GET\",protocol=\"http\"} 1"))
      << text;
}

// With both label groups switched off, the registry reports them as disabled and the entry point
// counter is null, so a caller has to check IsEpEnabled before using it.
TEST(PrometheusMetrics, GroupsOffExposeOnlyReloadSeries) {
  types::Prometheus p;
  p.SetDefaults();
  p.AddEntryPointsLabels = false;
  p.AddServicesLabels = false;
  auto reg = RegisterPrometheus({}, p);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->IsEpEnabled());
  EXPECT_FALSE(reg->IsSvcEnabled());
  EXPECT_EQ(reg->EntryPointReqsCounter(), nullptr);
  // Joining registries must not turn a group on: with a single disabled member the joined registry
  // is disabled too.
  auto joined = NewMultiRegistry({reg});
  EXPECT_FALSE(joined->IsEpEnabled());
  auto text = PrometheusExpositionText();
  EXPECT_TRUE(Has(text, "drovane_config_last_reload_failure 0"));
}

// Covers two settings-driven cases at once: own bucket bounds in place of the defaults, and a
// label list with a name that lacks its value.
TEST(PrometheusMetrics, ConfiguredBucketsAndOddLabelList) {
  types::Prometheus p;
  p.SetDefaults();
  p.Buckets = {0.5, 2};
  auto reg = RegisterPrometheus({}, p);
  ASSERT_TRUE(reg);
  SetDynamicConfig({.entryPoints = {"b"}, .services = {}});
  // The list has seven entries, so "code" has no partner and is exposed as code="unknown". The
  // value 1 lies above 0.5 and below 2, which puts it in the le="2" bucket.
  reg->EntryPointReqDurationHistogram()
      ->With({"entrypoint", "b", "method", "GET", "protocol", "http", "code"})
      ->Observe(1);
  auto text = PrometheusExpositionText();
  EXPECT_TRUE(Has(text,
                  "drovane_entrypoint_request_duration_seconds_bucket{code=\"unknown\",entrypoint=\"b\",method=\"GET\","
                  "protocol=\"http\",le=\"2\"} 1"))
      << text;
  // 0.3 is one of the default bounds; its absence shows that the configured bounds replace the
  // defaults and are not added to them.
  EXPECT_FALSE(HasAny(text, "entrypoint=\"b\",method=\"GET\",protocol=\"http\",le=\"0.3\""));
}

}  // namespace
}  // namespace engine::metrics

namespace engine::metrics {
namespace {

// Checks the HTTP side: the handler must answer with the text format and its content type, since a
// scraper picks its parser by that header.
TEST(PrometheusMetrics, HandlerServesTheExposition) {
  ASSERT_TRUE(RegisterPrometheus({}, Defaults()));
  auto h = PrometheusHandler();
  middlewares::testing::Recorder w;
  platform::http::Request req;
  // The recorder holds the status, headers and body only once the task has run, so the checks come
  // after it.
  middlewares::testing::RunTask(middlewares::testing::Serve(*h, w, req));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(w.Body().find("# TYPE drovane_config_reloads_total counter\n"), std::string::npos);
  // Process metrics are served beside the registry's own. Just the name is checked because the
  // value depends on the running process.
  EXPECT_NE(w.Body().find("process_resident_memory_bytes "), std::string::npos);
}

}  // namespace
}  // namespace engine::metrics

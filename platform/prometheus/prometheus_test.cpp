/*
 * Registers vectors in a Registry and compares the gathered text, or searches it for names.
 * Labels, duplicate registration and deletion are tested on the vectors directly or through the
 * returned status. Each test builds its own Registry or vector, so no samples carry over between
 * them.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

namespace platform::prometheus {
namespace {

TEST(PrometheusClient, ExpositionOfCounterGaugeAndHistogram) {
  Registry reg;
  // The backslash and line break in the help text, and the quote in the label value below, must
  // come out escaped, or they would break the line-based format.
  auto c = std::make_shared<CounterVec>(Desc{"x_total", "Help \\ text\nnext", MetricType::kCounter, {"code", "m"}});
  auto g = std::make_shared<GaugeVec>(Desc{"g", "G.", MetricType::kGauge, {}});
  auto h = std::make_shared<HistogramVec>(Desc{"h_seconds", "H.", MetricType::kHistogram, {"a"}},
                                          std::vector<double>{0.1, 1});
  ASSERT_TRUE(reg.Register(c));
  ASSERT_TRUE(reg.Register(g));
  ASSERT_TRUE(reg.Register(h));
  (*c->With({{"code", "200"}, {"m", "a\"b"}}))->Add(2);
  (*g->With({}))->Set(-1.5);
  // With bounds 0.1 and 1, the value 0.1 counts in its own bucket because upper bounds are
  // inclusive. Cumulative counts are thus 2, 2 and, with 3 landing only in +Inf, 3.
  auto hs = *h->With({{"a", "x"}});
  hs->Observe(0.05);
  hs->Observe(0.1);
  hs->Observe(3);
  // Registration order was x_total, g, h_seconds; the output is sorted by name.
  EXPECT_EQ(ExpositionText(reg.Gather()),
            "# HELP g G.\n# TYPE g gauge\ng -1.5\n"
            "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
            "h_seconds_bucket{a=\"x\",le=\"0.1\"} 2\nh_seconds_bucket{a=\"x\",le=\"1\"} 2\n"
            "h_seconds_bucket{a=\"x\",le=\"+Inf\"} 3\nh_seconds_sum{a=\"x\"} 3.15\nh_seconds_count{a=\"x\"} 3\n"
            "# HELP x_total Help \\\\ text\\nnext\n# TYPE x_total counter\n"
            "x_total{code=\"200\",m=\"a\\\"b\"} 2\n");
}

TEST(PrometheusClient, RejectsWrongLabelsAndDuplicateRegistration) {
  Registry reg;
  auto c = std::make_shared<CounterVec>(Desc{"x_total", "", MetricType::kCounter, {"code"}});
  EXPECT_FALSE(c->With({{"other", "1"}}).has_value());
  EXPECT_FALSE(c->With({}).has_value());
  ASSERT_TRUE(reg.Register(c));
  auto again = reg.Register(c);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyRegistered(again.error()));
  // The label names differ from the first vector's, yet the shared family name alone must make
  // this fail.
  auto same_name = reg.Register(std::make_shared<CounterVec>(Desc{"x_total", "", MetricType::kCounter, {}}));
  EXPECT_FALSE(same_name);
}

TEST(PrometheusClient, DeleteRemovesSeries) {
  auto c = std::make_shared<CounterVec>(Desc{"x_total", "", MetricType::kCounter, {"code"}});
  (*c->With({{"code", "1"}}))->Add(1);
  EXPECT_TRUE(c->Delete({{"code", "1"}}));
  EXPECT_FALSE(c->Delete({{"code", "1"}}));
  std::vector<CollectedMetric> out;
  c->Collect(out);
  EXPECT_TRUE(out.empty());
}

TEST(PrometheusClient, ProcessCollectorReportsThisProcess) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector()));
  ASSERT_TRUE(reg.Register(NewRuntimeCollector()));
  auto text = ExpositionText(reg.Gather());
  EXPECT_NE(text.find("process_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(text.find("process_open_fds "), std::string::npos);
  EXPECT_NE(text.find("process_threads "), std::string::npos);
}

}  // namespace
}  // namespace platform::prometheus

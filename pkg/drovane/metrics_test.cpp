/*
 * Checks that a registry comes back for each section tried, and through IsEpEnabled that
 * entry-point metrics are on only where an exporter asks for them.
 */
#include "pkg/drovane/metrics.h"

#include <gtest/gtest.h>

namespace ombrix::drovane {
namespace {

TEST(MetricsRegistryTest, ExportersFollowTheMetricsSection) {
  auto logger = ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr});
  struct Case {
    std::string name;
    std::optional<::engine::types::Metrics> section;
    bool entryPoints;
  };
  ::engine::types::Metrics prometheus;
  prometheus.Prometheus.emplace().SetDefaults();
  // Set after SetDefaults so that the defaults can't overwrite it.
  prometheus.Prometheus->AddEntryPointsLabels = true;
  const Case cases[] = {
      {"no section records nothing", std::nullopt, false},
      {"an empty section records nothing", ::engine::types::Metrics{}, false},
      {"prometheus with entry-point labels", prometheus, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = BuildMetricsRegistry(c.section, logger);
    // Stops here on null, since the next line dereferences the registry.
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->IsEpEnabled(), c.entryPoints);
  }
}

}  // namespace
}  // namespace ombrix::drovane

/*
 * The test reads the field descriptions registered for each tracing backend's settings and
 * compares their keys with the names expected in configuration, so a renamed or dropped setting
 * shows up here.
 */
#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/datadog/datadog.h"
#include "engine/pkg/tracing/elastic/elastic.h"
#include "engine/pkg/tracing/haystack/haystack.h"
#include "engine/pkg/tracing/instana/instana.h"
#include "engine/pkg/tracing/jaeger/jaeger.h"
#include "engine/pkg/tracing/zipkin/zipkin.h"

namespace engine::tracing {
namespace {

// The keys users write for each backend's settings.
TEST(TracingBackendRecords, FieldKeys) {
  // Collects the keys in the order in which the record lists its fields.
  auto keys = [](const config::parser::TypeInfo& t) {
    std::vector<std::string> out;
    for (const auto& f : t.Record().fields) out.push_back(f.tags.key);
    return out;
  };
  // Whole vectors are compared, so the order of the fields counts as well as their spelling.
  EXPECT_EQ(keys(config::parser::TypeOf<jaeger::Config>()),
            (std::vector<std::string>{"samplingServerURL", "samplingType", "samplingParam", "localAgentHostPort",
                                      "gen128Bit", "propagation", "traceContextHeaderName", "collector"}));
  EXPECT_EQ(keys(config::parser::TypeOf<jaeger::Collector>()),
            (std::vector<std::string>{"endpoint", "user", "password"}));
  EXPECT_EQ(keys(config::parser::TypeOf<zipkin::Config>()),
            (std::vector<std::string>{"httpEndpoint", "sameSpan", "id128Bit", "sampleRate"}));
  // For this backend and for Haystack only the number of keys is pinned, so adding or removing a
  // setting means changing the count.
  EXPECT_EQ(keys(config::parser::TypeOf<datadog::Config>()).size(), 8u);
  EXPECT_EQ(keys(config::parser::TypeOf<instana::Config>()),
            (std::vector<std::string>{"localAgentHost", "localAgentPort", "logLevel"}));
  EXPECT_EQ(keys(config::parser::TypeOf<haystack::Config>()).size(), 7u);
  EXPECT_EQ(keys(config::parser::TypeOf<elastic::Config>()),
            (std::vector<std::string>{"serverURL", "secretToken", "serviceEnvironment"}));
}

}  // namespace
}  // namespace engine::tracing

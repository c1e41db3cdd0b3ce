/*
 * Checks the tracer choice and the length of the chains built from it. Constructors are counted
 * rather than run, so no request passes through here; the backend choice is tested on setupTracing
 * directly, with the log lines as evidence of which backend was passed over.
 */
#include "engine/pkg/server/middleware/chainbuilder.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::server::middleware {
namespace {

namespace static_ = config::static_;
using engine::middlewares::testutil::LogCapture;

template <typename Config>
Config withDefaults() {
  Config c;
  c.SetDefaults();
  return c;
}

TEST(ChainBuilderTest, WithoutObservabilityOnlyTheRequestDecoratorRuns) {
  ChainBuilder builder(static_::Configuration{}, nullptr, nullptr);
  EXPECT_EQ(builder.Tracer(), nullptr);
  // With no access log, tracer or registry the three conditions in Build are false, leaving the
  // decorator as the one constructor.
  EXPECT_EQ(builder.Build({}, "web").Constructors().size(), 1u);
}

TEST(ChainBuilderTest, TracingBackendChoice) {
  struct Case {
    std::string name;
    static_::Tracing section;
    std::vector<std::string> logged;
  } cases[] = {
      {"jaeger and zipkin",
       {.Jaeger = withDefaults<tracing::jaeger::Config>(), .Zipkin = withDefaults<tracing::zipkin::Config>()},
       {"Multiple tracing backend are not supported: cannot create Zipkin backend."}},
      {"zipkin and elastic",
       {.Zipkin = withDefaults<tracing::zipkin::Config>(), .Elastic = tracing::elastic::Config{}},
       {"Multiple tracing backend are not supported: cannot create Elastic backend."}},
      {"no backend", {}, {"Could not initialize tracing, using Jaeger by default"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's lines out of the next case's count of exactly one.
    LogCapture logs;
    c.section.ServiceName = "ombrix";
    auto tracer = setupTracing(c.section);
    ASSERT_NE(tracer, nullptr);
    EXPECT_TRUE(tracer->IsEnabled());
    for (const auto& line : c.logged) EXPECT_EQ(logs.Matching(line).size(), 1u) << logs.All();
    EXPECT_TRUE(logs.Matching("Unable to create tracer").empty()) << logs.All();
    tracer->Close();
  }
  // No section at all gives null, unlike the empty section above, which falls back to Jaeger.
  EXPECT_EQ(setupTracing(std::nullopt), nullptr);
}

TEST(ChainBuilderTest, TracerAddsTheEntryPointSpan) {
  static_::Configuration config;
  config.Tracing = static_::Tracing{.ServiceName = "ombrix", .Jaeger = withDefaults<tracing::jaeger::Config>()};
  ChainBuilder builder(config, nullptr, nullptr);
  ASSERT_NE(builder.Tracer(), nullptr);
  // Two constructors: the entry-point span and the request decorator.
  EXPECT_EQ(builder.Build({}, "web").Constructors().size(), 2u);
  builder.Close();
}

}  // namespace
}  // namespace engine::server::middleware

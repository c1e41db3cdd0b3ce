/*
 * Checks how span names are shortened and how the span helpers behave with and without a span. The
 * naming tests feed prefix, parts, separator and limit to generateOperationName and compare the
 * result with a name whose hash is computed from the unshortened form. One test swaps the global
 * logger to catch the warning for a limit that is too small. The last test reads tags straight
 * from the span's data, so its tracer needs no reporter.
 */
#include "engine/pkg/tracing/tracing.h"

#include <gtest/gtest.h>

#include "engine/pkg/log/log.h"

namespace engine::tracing {
namespace {

TEST(SpanNames, ShortenedWithinTheLimit) {
  struct Case {
    std::string prefix;
    std::vector<std::string> parts;
    std::string sep;
    int limit;
    std::string want;  // "<hash>" stands for the 8 hex digits of the full name's hash
  };
  // A limit of 0 turns shortening off. With limit 30, "forward myservice1/myrouter12" has 29
  // characters and stays whole, while "forward myservice-one-longer!/r" has 31 and is cut. A part
  // as short as "r" is left alone.
  const Case cases[] = {
      {"forward", {"myservice", "myrouter"}, "/", 0, "forward myservice/myrouter"},
      {"forward", {std::string(200, 'x'), "r"}, "/", 0, "forward " + std::string(200, 'x') + "/r"},
      {"forward", {"myservice", "myrouter"}, "/", 30, "forward myservice/myrouter"},
      {"forward", {"myservice1", "myrouter12"}, "/", 30, "forward myservice1/myrouter12"},
      {"forward", {"myservice-one", "myrouter-one"}, "/", 30, "forward mys.../myr.../<hash>"},
      {"forward", {"myservice-one-longer!", "r"}, "/", 30, "forward mys.../r/<hash>"},
      {"EntryPoint", {"web", "example.com"}, " ", 10, "EntryPoint w... e... <hash>"},
  };
  for (const auto& c : cases) {
    std::string full = c.prefix + " " + c.parts[0] + c.sep + c.parts[1];
    std::string want = c.want;
    // The hash covers the full name, so two long names that shorten to the same visible parts
    // still differ.
    if (auto pos = want.find("<hash>"); pos != std::string::npos) want.replace(pos, 6, computeHash(full));
    auto got = generateOperationName(c.prefix, c.parts, c.sep, c.limit);
    EXPECT_EQ(got, want) << full;
    // Only the limit of 30 is checked for length: with limit 10 the result has 29 characters, more
    // than was asked for.
    if (c.limit == 30) {
      EXPECT_LE(got.size(), 30u);
    }
  }
  EXPECT_EQ(computeHash("forward myservice-one/myrouter-one").size(), 8u);
}

TEST(SpanNames, LimitBelowMinimumWarns) {
  auto sink = std::make_shared<log::MemorySink>();
  auto old = log::WithoutContext();
  log::SetLogger(
      log::Logger::New({.level = log::Level::kDebug, .format = log::Format::kText, .sink = sink, .timestamps = false}));
  auto name = generateOperationName("EntryPoint", {"web", "example.com"}, " ", 10);
  // The old logger returns before the assertions, because a failing ASSERT leaves the test at once
  // and would keep the sink installed.
  log::SetLogger(old);
  EXPECT_EQ(name.size(), 29u);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("SpanNameLimit cannot be lesser than 21: falling back on 24"), std::string::npos);
}

TEST(SpanHelpers, TagsAndContext) {
  auto tracer = platform::tracing::NewTracer({.service_name = "s",
                                              .gen128 = false,
                                              .sampler = nullptr,
                                              .propagator = nullptr,
                                              .reporter = nullptr,
                                              .global_tags = {},
                                              .root_sampling_priority = std::nullopt});
  auto span = tracer->StartSpan("x");
  // 399 and 400 are the two sides of the error boundary: the status tag is written for both, the
  // error tag only from 400 on.
  LogResponseCode(span.get(), 399);
  EXPECT_EQ(span->Data().Tag("error"), nullptr);
  EXPECT_EQ(std::get<uint64_t>(*span->Data().Tag("http.status_code")), 399u);
  LogResponseCode(span.get(), 400);
  EXPECT_EQ(std::get<bool>(*span->Data().Tag("error")), true);
  LogResponseCode(nullptr, 500);

  auto missing = FromContext({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "unable to find tracing in the context");

  platform::http::Request req;
  SetErrorWithEvent(req, "failed {}", 1);  // no span: nothing happens
  InjectRequestHeaders(req);
  EXPECT_TRUE(req.header.Empty());
  LogRequest(nullptr, req);
}

}  // namespace
}  // namespace engine::tracing

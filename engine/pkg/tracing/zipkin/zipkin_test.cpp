/*
 * Runs the Zipkin backend against a local HTTP collector and inspects what arrives there. The
 * first test serves one traced request, closes the tracing and parses the posted JSON to check
 * IDs, kinds and tags. The second tries sample rates at and beyond the allowed bounds, then shows
 * that rate 0 sends nothing.
 */
#include "engine/pkg/tracing/zipkin/zipkin.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"
#include "platform/json/json.h"

namespace engine::tracing::zipkin {
namespace {

TEST(ZipkinBackend, CollectorReceivesLinkedSpansAsJSON) {
  testing::HttpCapture collector(202);
  Config cfg;
  cfg.SetDefaults();
  cfg.HTTPEndpoint = collector.URL("/api/v2/spans");
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr, 503);
  // 128 bits make 32 hex digits.
  EXPECT_EQ(seen.Get("X-B3-TraceId").size(), 32u) << "128-bit identifiers by default";
  (*tr)->Close();
  // Read only after Close: spans go through a batch reporter and may not have reached the
  // collector earlier.
  auto requests = collector.Requests();
  ASSERT_FALSE(requests.empty());
  // Spans may be spread over several posts in no fixed order, so they are looked up by name.
  std::map<std::string, json::object> byName;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/v2/spans");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    auto parsed = json::parse(r.body);
    for (const auto& s : parsed.as_array()) byName[std::string(s.at("name").as_string())] = s.as_object();
  }
  // These assertions guard the lookups below, where operator[] would quietly insert an empty
  // object for a missing name.
  ASSERT_TRUE(byName.contains("EntryPoint web example.com"));
  ASSERT_TRUE(byName.contains("forward whoami@file/web-router@file"));
  auto& ep = byName["EntryPoint web example.com"];
  auto& fw = byName["forward whoami@file/web-router@file"];
  // SameSpan is off by default, so the entry span keeps its own ID and the forward span points to
  // it.
  EXPECT_EQ(fw.at("parentId"), ep.at("id"));
  EXPECT_EQ(fw.at("traceId"), ep.at("traceId"));
  EXPECT_FALSE(ep.contains("parentId"));
  EXPECT_EQ(ep.at("kind").as_string(), "SERVER");
  EXPECT_EQ(fw.at("kind").as_string(), "CLIENT");
  EXPECT_EQ(ep.at("localEndpoint").at("serviceName").as_string(), "drovane");
  // The encoder turns tag values into text, hence "503" and "true" as strings.
  EXPECT_EQ(ep.at("tags").at("http.status_code").as_string(), "503");
  EXPECT_EQ(ep.at("tags").at("error").as_string(), "true");
  EXPECT_EQ(fw.at("tags").at("router.name").as_string(), "web-router@file");
}

TEST(ZipkinBackend, SampleRateBounds) {
  struct Case {
    double rate;
    bool ok;
  };
  // 0.00001 is refused because it lies below 0.0001 without being 0, which is allowed as a special
  // value.
  for (auto c : {Case{1.5, false}, Case{0.00001, false}, Case{0.0, true}, Case{0.5, true}}) {
    Config cfg;
    cfg.SetDefaults();
    cfg.SampleRate = c.rate;
    auto tr = NewTracing("drovane", 0, cfg);
    EXPECT_EQ(tr.has_value(), c.ok) << c.rate;
    if (!tr) {
      EXPECT_TRUE(tr.error().What().starts_with("rate should be 0.0 or between 0.0001 and 1: was "))
          << tr.error().What();
    } else {
      (*tr)->Close();
    }
  }
  // Rate 0 samples nothing: no span reaches the collector.
  testing::HttpCapture collector(202);
  Config cfg;
  cfg.SetDefaults();
  cfg.SampleRate = 0;
  cfg.HTTPEndpoint = collector.URL("/api/v2/spans");
  auto tr = NewTracing("drovane", 0, cfg);
  middlewares::testing::ServeTracedRequest(*tr);
  (*tr)->Close();
  // Checked after Close, so an empty list cannot come from spans still waiting in a batch.
  EXPECT_TRUE(collector.Requests().empty());
}

}  // namespace
}  // namespace engine::tracing::zipkin

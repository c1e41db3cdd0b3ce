/*
 * Runs the backend end to end against a local HTTP capture in place of the agent. Each test
 * configures a tracer, serves one traced request through the middleware helper, flushes, and then
 * inspects both the headers the forwarded request carried and the JSON the capture received. The
 * flush has to come before the capture is read, since spans are sent in batches.
 */
#include "engine/pkg/tracing/datadog/datadog.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"
#include "platform/json/json.h"

namespace engine::tracing::datadog {
namespace {

TEST(DatadogBackend, AgentReceivesLinkedSpansWithGlobalTag) {
  testing::HttpCapture agent(200, "{\"rate_by_service\":{}}");
  Config cfg;
  cfg.SetDefaults();
  // The capture listens on a port known only at run time, so the default address must be replaced
  // before the tracer is built.
  cfg.LocalAgentHostPort = agent.HostPort();
  cfg.GlobalTag = "env:prod";
  cfg.PrioritySampling = true;
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr);
  EXPECT_FALSE(seen.Get("x-datadog-trace-id").empty());
  EXPECT_EQ(seen.Get("x-datadog-sampling-priority"), "1");
  GlobalTracer()->Flush();
  auto requests = agent.Requests();
  ASSERT_FALSE(requests.empty());
  // Indexed by name because the spans may be spread over several requests and their order is not
  // part of the check.
  std::map<std::string, json::object> byName;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/v0.3/traces");
    auto parsed = json::parse(r.body);
    for (const auto& trace : parsed.as_array()) {
      for (const auto& s : trace.as_array()) byName[std::string(s.at("name").as_string())] = s.as_object();
    }
  }
  auto& ep = byName.at("EntryPoint web example.com");
  auto& fw = byName.at("forward whoami@file/web-router@file");
  // The forwarding span must be a child of the entry point span within the same trace.
  EXPECT_EQ(fw.at("parent_id").to_number<uint64_t>(), ep.at("span_id").to_number<uint64_t>());
  EXPECT_EQ(fw.at("trace_id").to_number<uint64_t>(), ep.at("trace_id").to_number<uint64_t>());
  EXPECT_EQ(ep.at("service").as_string(), "drovane");
  EXPECT_EQ(ep.at("meta").at("env").as_string(), "prod");
  EXPECT_EQ(fw.at("meta").at("env").as_string(), "prod");
  EXPECT_EQ(ep.at("meta").at("span.kind").as_string(), "server");
  EXPECT_EQ(fw.at("meta").at("service.name").as_string(), "whoami@file");
  // The outgoing parent header carries the forwarding span's id in decimal, so the next service
  // attaches below that span.
  EXPECT_EQ(std::to_string(std::stoull(std::string(seen.Get("x-datadog-parent-id")))),
            std::to_string(fw.at("span_id").to_number<uint64_t>()));
}

// Covers a global tag without a colon, which must arrive with an empty value, and renamed headers,
// which must work for reading and for writing.
TEST(DatadogBackend, CustomHeadersAndBareGlobalTag) {
  testing::HttpCapture agent;
  Config cfg;
  cfg.SetDefaults();
  cfg.LocalAgentHostPort = agent.HostPort();
  cfg.GlobalTag = "env";
  cfg.TraceIDHeaderName = "x-trace";
  cfg.ParentIDHeaderName = "x-parent";
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr);
  platform::http::Header incoming;
  // The ids are decimal text. The trace continues under 1234 both in the forwarded header and in
  // the payload.
  incoming.Set("x-trace", "1234");
  incoming.Set("x-parent", "5678");
  auto seen = middlewares::testing::ServeTracedRequest(*tr, 200, incoming);
  EXPECT_EQ(seen.Get("x-trace"), "1234");
  GlobalTracer()->Flush();
  auto requests = agent.Requests();
  ASSERT_FALSE(requests.empty());
  auto parsed = json::parse(requests[0].body);
  // Any span would do here, because both the trace id and the global tag are expected on all of
  // them.
  const auto& first = parsed.as_array()[0].as_array()[0].as_object();
  EXPECT_EQ(first.at("meta").at("env").as_string(), "");
  EXPECT_EQ(first.at("trace_id").to_number<uint64_t>(), 1234u);
}

}  // namespace
}  // namespace engine::tracing::datadog

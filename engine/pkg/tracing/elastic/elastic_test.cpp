/*
 * Runs the Elastic backend against a local HTTP capture server and checks what reaches the intake
 * endpoint. One traced request is served, the tracer is flushed, and the newline-delimited JSON
 * bodies are parsed back into transactions and spans whose ids must link up. A second case checks
 * that a malformed server URL makes the set-up fail.
 */
#include "engine/pkg/tracing/elastic/elastic.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"
#include "engine/pkg/version/version.h"
#include "platform/json/json.h"

namespace engine::tracing::elastic {
namespace {

TEST(ElasticBackend, ServerReceivesTransactionAndSpan) {
  testing::HttpCapture apm(202);
  Config cfg;
  cfg.ServerURL = apm.URL();
  cfg.SecretToken = "t0ken";
  cfg.ServiceEnvironment = "staging";
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr);
  // A W3C traceparent is 2 + 32 + 16 + 2 hex digits joined by three dashes, which makes 55
  // characters.
  EXPECT_EQ(seen.Get("Traceparent").size(), 55u);
  GlobalTracer()->Flush();
  auto requests = apm.Requests();
  ASSERT_FALSE(requests.empty());
  std::vector<json::object> transactions, spans;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/intake/v2/events");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer t0ken");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-ndjson");
    std::istringstream lines(r.body);
    std::string line;
    // The first line of each body must be the metadata object. The lines after it are events,
    // gathered over all requests because they may be spread over more than one.
    std::getline(lines, line);
    auto meta = json::parse(line);
    EXPECT_EQ(meta.at("metadata").at("service").at("name").as_string(), "drovane");
    EXPECT_EQ(meta.at("metadata").at("service").at("environment").as_string(), "staging");
    EXPECT_EQ(meta.at("metadata").at("service").at("version").as_string(), version::Version);
    while (std::getline(lines, line)) {
      auto v = json::parse(line).as_object();
      if (v.contains("transaction")) transactions.push_back(v.at("transaction").as_object());
      if (v.contains("span")) spans.push_back(v.at("span").as_object());
    }
  }
  ASSERT_EQ(transactions.size(), 1u);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(transactions[0].at("name").as_string(), "EntryPoint web example.com");
  EXPECT_EQ(spans[0].at("name").as_string(), "forward whoami@file/web-router@file");
  // The forward span is a direct child of the transaction, so its parent id and its transaction id
  // are the same.
  EXPECT_EQ(spans[0].at("parent_id"), transactions[0].at("id"));
  EXPECT_EQ(spans[0].at("transaction_id"), transactions[0].at("id"));
  EXPECT_EQ(spans[0].at("trace_id"), transactions[0].at("trace_id"));
  EXPECT_EQ(spans[0].at("context").at("tags").at("service.name").as_string(), "whoami@file");
}

TEST(ElasticBackend, UnparsableServerURLFails) {
  Config cfg;
  // The bracket that opens the IPv6 literal is never closed.
  cfg.ServerURL = "http://[::1";
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_FALSE(tr);
}

}  // namespace
}  // namespace engine::tracing::elastic

/*
 * Checks the Instana backend by posting to a local HTTP capture server. A traced request is served
 * through the tracing chain, the global tracer is flushed, and the captured JSON spans are
 * compared with each other and with the headers the service behind the proxy saw. A second test
 * pins how level names are mapped.
 */
#include "engine/pkg/tracing/instana/instana.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"
#include "platform/json/json.h"

namespace engine::tracing::instana {
namespace {

TEST(InstanaBackend, AgentReceivesLinkedSpans) {
  testing::HttpCapture agent;
  Config cfg;
  cfg.SetDefaults();
  cfg.LocalAgentHost = "127.0.0.1";
  cfg.LocalAgentPort = agent.Port();
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr);
  EXPECT_EQ(seen.Get("X-Instana-L"), "1");
  // The flush has to come before the captured requests are read, or finished spans might still be
  // waiting in the reporter.
  GlobalTracer()->Flush();
  auto requests = agent.Requests();
  ASSERT_FALSE(requests.empty());
  std::map<std::string, json::object> byName;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/com.instana.plugin.golang/traces." + std::to_string(getpid()));
    auto parsed = json::parse(r.body);
    for (const auto& s : parsed.as_array()) {
      // Spans may be spread over several posts, so they are gathered by name and not by position.
      byName[std::string(s.at("data").at("sdk").at("name").as_string())] = s.as_object();
    }
  }
  auto& ep = byName.at("EntryPoint web example.com");
  auto& fw = byName.at("forward whoami@file/web-router@file");
  EXPECT_EQ(fw.at("p"), ep.at("s"));
  EXPECT_EQ(fw.at("t"), ep.at("t"));
  // The entry point span is of kind server and encodes as 1; the forward span is of kind client
  // and encodes as 2.
  EXPECT_EQ(ep.at("k").as_int64(), 1);
  EXPECT_EQ(fw.at("k").as_int64(), 2);
  EXPECT_EQ(ep.at("data").at("service").as_string(), "drovane");
  EXPECT_EQ(fw.at("data").at("sdk").at("custom").at("tags").at("router.name").as_string(), "web-router@file");
  // The service must be handed the id of the forward span, so that its own spans become children
  // of that one.
  EXPECT_EQ(std::string(seen.Get("X-Instana-S")), std::string(fw.at("s").as_string()));
}

TEST(InstanaBackend, LogLevels) {
  EXPECT_EQ(TracerLogLevel("error"), log::Level::kError);
  EXPECT_EQ(TracerLogLevel("warn"), log::Level::kWarn);
  EXPECT_EQ(TracerLogLevel("debug"), log::Level::kDebug);
  EXPECT_EQ(TracerLogLevel("info"), log::Level::kInfo);
  EXPECT_EQ(TracerLogLevel("verbose"), log::Level::kInfo);
}

}  // namespace
}  // namespace engine::tracing::instana

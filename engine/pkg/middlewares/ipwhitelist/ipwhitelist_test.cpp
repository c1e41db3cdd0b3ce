#include "engine/pkg/middlewares/ipwhitelist/ipwhitelist.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::ipwhitelist {
namespace {

using namespace testutil;

TEST(IPWhiteList, Construction) {
  auto empty = New({}, nullptr, {}, "w");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "sourceRange is empty, IPWhiteLister not created");
  auto bad = New({}, nullptr, {.SourceRange = {"10.0.0.0/33"}}, "w");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("cannot parse CIDR whitelist [10.0.0.0/33]: ")) << bad.error().What();
  ASSERT_NE(bad.error().Cause(), nullptr);
  auto bad_strategy = New(
      {}, nullptr, {.SourceRange = {"10.0.0.0/8"}, .IPStrategy = dynamic::IPStrategy{.ExcludedIPs = {"nope"}}}, "w");
  ASSERT_FALSE(bad_strategy);
}

TEST(IPWhiteList, Requests) {
  struct Case {
    const char* name;
    std::vector<std::string> ranges;
    std::optional<dynamic::IPStrategy> strategy;
    std::string remote;
    std::string xff;  // empty: none
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"in network", {"10.0.0.0/8"}, std::nullopt, "10.1.2.3:51000", "", true},
      {"outside network", {"10.0.0.0/8"}, std::nullopt, "11.0.0.1:51000", "", false},
      {"plain address", {"192.168.1.7"}, std::nullopt, "192.168.1.7:1", "", true},
      {"plain address only", {"192.168.1.7"}, std::nullopt, "192.168.1.8:1", "", false},
      {"ipv6", {"2001:db8::/32"}, std::nullopt, "[2001:db8::1]:443", "", true},
      {"depth 2", {"2.2.2.2"}, dynamic::IPStrategy{.Depth = 2}, "9.9.9.9:1", "1.1.1.1, 2.2.2.2, 3.3.3.3", true},
      {"depth 2 single entry", {"2.2.2.2"}, dynamic::IPStrategy{.Depth = 2}, "2.2.2.2:1", "1.1.1.1", false},
      {"excluded",
       {"2.2.2.2"},
       dynamic::IPStrategy{.ExcludedIPs = {"3.3.3.3"}},
       "9.9.9.9:1",
       "1.1.1.1, 2.2.2.2, 3.3.3.3",
       true},
      {"all excluded",
       {"2.2.2.2"},
       dynamic::IPStrategy{.ExcludedIPs = {"2.2.2.2", "3.3.3.3"}},
       "2.2.2.2:1",
       "2.2.2.2, 3.3.3.3",
       false},
      {"depth wins",
       {"3.3.3.3"},
       dynamic::IPStrategy{.Depth = 1, .ExcludedIPs = {"3.3.3.3"}},
       "9.9.9.9:1",
       "2.2.2.2, 3.3.3.3",
       true},
      {"garbage forwarded entry", {"10.0.0.0/8"}, dynamic::IPStrategy{.Depth = 1}, "10.0.0.1:1", "not-an-ip", false},
      {"block all", {"255.255.255.255"}, std::nullopt, "127.0.0.1:1", "", false},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = New({}, next, {.SourceRange = c.ranges, .IPStrategy = c.strategy}, "w@file");
    ASSERT_TRUE(h) << c.name << ": " << h.error().What();
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    r.remote_addr = c.remote;
    if (!c.xff.empty()) r.header.Set("X-Forwarded-For", c.xff);
    RunSync((*h)->ServeHTTP(w, r));
    EXPECT_EQ(next->calls, c.allowed ? 1 : 0) << c.name;
    if (!c.allowed) {
      EXPECT_EQ(w.code, 403) << c.name;
      EXPECT_EQ(w.body, "Forbidden") << c.name;
      EXPECT_FALSE(w.sent_header.Has("Content-Type")) << c.name;
    }
  }
}

TEST(IPWhiteList, RejectionLogLeavesOutSecrets) {
  LogCapture logs;
  auto h = New({}, std::make_shared<RecordingHandler>(), {.SourceRange = {"10.0.0.0/8"}}, "w@file");
  ASSERT_TRUE(h);
  Recorder w;
  auto r = NewServerRequest("GET", "/a%25b");
  r.remote_addr = "11.0.0.1:5";
  r.header.Set("Authorization", "Basic c2VjcmV0OnNlY3JldA==");
  r.header.Set("Cookie", "session=topsecret");
  r.header.Set("X-Trace", "kept");
  RunSync((*h)->ServeHTTP(w, r));
  auto lines = logs.Matching("rejecting request ");
  ASSERT_EQ(lines.size(), 1u) << logs.All();
  EXPECT_NE(lines[0].find("\\\"11.0.0.1\\\" matched none of the trusted IPs"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("X-Trace:[kept]"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("c2VjcmV0"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("topsecret"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace engine::middlewares::ipwhitelist

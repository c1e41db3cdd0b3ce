#include "engine/pkg/middlewares/middlewares.h"

#include <gtest/gtest.h>

#include "engine/pkg/ip/strategy.h"

namespace engine::middlewares {
namespace {

namespace dynamic = config::dynamic;

TEST(SourceExtractorTest, Criteria) {
  platform::http::Request r;
  r.remote_addr = "192.0.2.9:4000";
  r.host = "example.test:8080";
  r.header.Add("X-Key", "k1");
  r.header.Add("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
  struct Case {
    std::string name;
    std::optional<dynamic::SourceCriterion> criterion;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"absent: remote address", std::nullopt, "192.0.2.9", ""},
      {"none set: remote address", dynamic::SourceCriterion{}, "192.0.2.9", ""},
      {"depth", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{.Depth = 2}}, "1.1.1.1", ""},
      {"header", dynamic::SourceCriterion{.RequestHeaderName = "x-key"}, "k1", ""},
      {"missing header", dynamic::SourceCriterion{.RequestHeaderName = "X-None"}, "", ""},
      {"host with port", dynamic::SourceCriterion{.RequestHost = true}, "example.test:8080", ""},
      {"header and host", dynamic::SourceCriterion{.RequestHeaderName = "a", .RequestHost = true}, "",
       "requestHost and RequestHeaderName are mutually exclusive"},
      {"all three",
       dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{}, .RequestHeaderName = "a", .RequestHost = true}, "",
       "iPStrategy and RequestHeaderName are mutually exclusive"},
      {"ip and host", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{}, .RequestHost = true}, "",
       "iPStrategy and RequestHost are mutually exclusive"},
      {"bad excluded address", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{.ExcludedIPs = {"nope"}}}, "",
       "parsing CIDR trusted IPs nope: invalid CIDR address: nope"},
  };
  for (const auto& c : cases) {
    auto extractor = GetSourceExtractor({}, c.criterion);
    if (!c.error.empty()) {
      ASSERT_FALSE(extractor) << c.name;
      EXPECT_EQ(extractor.error().What(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(extractor) << c.name;
    auto source = (*extractor)(r);
    ASSERT_TRUE(source) << c.name;
    EXPECT_EQ(source->key, c.key) << c.name;
    EXPECT_EQ(source->amount, 1) << c.name;
  }
}

TEST(HTTPHandlerSwitcherTest, UpdateReplacesTheHandler) {
  auto a = platform::http::NotFoundHandler();
  auto b = platform::http::NotFoundHandler();
  auto sw = NewHandlerSwitcher(a);
  EXPECT_EQ(sw->GetHandler(), a);
  sw->UpdateHandler(b);
  EXPECT_EQ(sw->GetHandler(), b);
}

}  // namespace
}  // namespace engine::middlewares

#include "engine/pkg/responsemodifiers/response_modifier.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::responsemodifiers {
namespace {

namespace http = platform::http;
namespace dynamic = config::dynamic;
namespace runtime = config::runtime;
using middlewares::testutil::LogCapture;

std::shared_ptr<runtime::MiddlewareInfo> headersMiddleware(std::string name, std::string value) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  dynamic::Headers h;
  h.CustomResponseHeaders = {{std::move(name), std::move(value)}};
  info->Headers = h;
  return info;
}

std::shared_ptr<runtime::MiddlewareInfo> chainMiddleware(std::vector<std::string> members) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->Chain = dynamic::Chain{.Middlewares = std::move(members)};
  return info;
}

struct Run {
  http::Response response;
  http::Request request;
  platform::core::Status status;
};

Run apply(const ResponseModifier& modify) {
  Run run;
  run.status = modify(run.response, run.request);
  return run;
}

class ResponseModifierTest : public ::testing::Test {
 protected:
  runtime::InfoMap<runtime::MiddlewareInfo> configs;
  LogCapture logs;
  // Built for a router of the provider kv.
  platform::core::Context ctx = server::provider::AddInContext(platform::core::Context(), "router@kv");
};

TEST_F(ResponseModifierTest, OuterMiddlewareChangesTheAnswerLast) {
  configs["h1@file"] = headersMiddleware("X-Who", "h1");
  configs["h2@file"] = headersMiddleware("X-Who", "h2");
  auto modify = Builder(configs).Build(ctx, {"h1@file", "h2@file"});
  ASSERT_TRUE(modify);
  auto run = apply(modify);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.response.header.Get("X-Who"), "h1");
}

TEST_F(ResponseModifierTest, ChainMembersTakeTheChainsProvider) {
  configs["h@file"] = headersMiddleware("X-Who", "h");
  configs["x@docker"] = headersMiddleware("X-Who", "x");
  configs["h@kv"] = headersMiddleware("X-Who", "wrong provider");
  configs["c@file"] = chainMiddleware({"h", "x@docker"});
  auto modify = Builder(configs).Build(ctx, {"c@file"});
  ASSERT_TRUE(modify);
  // x@docker, the inner member, runs first; h@file last.
  EXPECT_EQ(apply(modify).response.header.Get("X-Who"), "h");
  // The builder only reads: the chain's members stay as written.
  EXPECT_EQ(configs.at("c@file")->Chain->Middlewares.Items(), (std::vector<std::string>{"h", "x@docker"}));
}

TEST_F(ResponseModifierTest, NoHeadersMiddlewareGivesNoModifier) {
  auto retry = std::make_shared<runtime::MiddlewareInfo>();
  retry->Retry = dynamic::Retry{.Attempts = 2};
  auto limit = std::make_shared<runtime::MiddlewareInfo>();
  limit->RateLimit = dynamic::RateLimit{};
  configs["retry@file"] = retry;
  configs["limit@file"] = limit;
  EXPECT_FALSE(Builder(configs).Build(ctx, {"retry@file", "limit@file"}));
  EXPECT_TRUE(logs.Matching("ResponseModifier").empty());
}

TEST_F(ResponseModifierTest, MissingAndEmptyEntriesAreSkipped) {
  configs["h@file"] = headersMiddleware("X-Who", "h");
  configs["empty@file"] = nullptr;
  auto modify = Builder(configs).Build(ctx, {"missing@file", "empty@file", "h@file"});
  ASSERT_TRUE(modify);
  EXPECT_EQ(apply(modify).response.header.Get("X-Who"), "h");
  auto missing = logs.Matching("Middleware name not found in config (ResponseModifier)");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("middlewareName=missing@file"), std::string::npos) << missing[0];
  EXPECT_NE(missing[0].find("middlewareType=undefined"), std::string::npos) << missing[0];
  auto invalid = logs.Matching("Invalid Middleware configuration (ResponseModifier)");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].find("level=error"), std::string::npos) << invalid[0];
}

TEST_F(ResponseModifierTest, RequestOnlyHeadersStillGiveAModifierThatChangesNothing) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  dynamic::Headers h;
  h.CustomRequestHeaders = {{"X-Up", "1"}};
  info->Headers = h;
  configs["req@file"] = info;
  auto modify = Builder(configs).Build(ctx, {"req@file"});
  ASSERT_TRUE(modify);
  auto run = apply(modify);
  EXPECT_TRUE(run.status.has_value());
  EXPECT_TRUE(run.response.header.Get("X-Up").empty());
}

TEST_F(ResponseModifierTest, SelfContainingChainIsExpandedOnce) {
  configs["h@file"] = headersMiddleware("X-Who", "h");
  configs["loop@file"] = chainMiddleware({"loop", "h"});
  auto modify = Builder(configs).Build(ctx, {"loop@file"});
  ASSERT_TRUE(modify);
  EXPECT_EQ(apply(modify).response.header.Get("X-Who"), "h");
}

TEST_F(ResponseModifierTest, SecureHeadersRewriteThePlainLocationOfTheSSLHostOverTLS) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  dynamic::Headers h;
  h.SSLHost = "secure.example.com";
  info->Headers = h;
  configs["sec@file"] = info;
  auto modify = Builder(configs).Build(ctx, {"sec@file"});
  ASSERT_TRUE(modify);
  http::Response res;
  res.header.Set("Location", "http://secure.example.com/next");
  http::Request req;
  req.tls.emplace();
  ASSERT_TRUE(modify(res, req).has_value());
  EXPECT_EQ(res.header.Get("Location"), "https://secure.example.com/next");
}

}  // namespace
}  // namespace engine::responsemodifiers

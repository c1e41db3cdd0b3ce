#include "engine/pkg/server/middleware/middlewares.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server::middleware {
namespace {

namespace http = platform::http;
namespace dynamic = config::dynamic;
namespace runtime = config::runtime;
using engine::middlewares::testutil::LogCapture;
using engine::middlewares::testutil::Recorder;
using engine::middlewares::testutil::RecordingHandler;

std::shared_ptr<runtime::MiddlewareInfo> addPrefix(std::string prefix) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->AddPrefix = dynamic::AddPrefix{.Prefix = std::move(prefix)};
  return info;
}

std::shared_ptr<runtime::MiddlewareInfo> chainOf(std::vector<std::string> members) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->Chain = dynamic::Chain{.Middlewares = std::move(members)};
  return info;
}

class MiddlewareBuilderTest : public ::testing::Test {
 protected:
  // Applies the chain of `names`, built for a router of `router`, and returns the path that
  // reached the final handler, or the failure.
  platform::core::Result<std::string> serve(const std::vector<std::string>& names,
                                            const std::string& router = "router@kv") {
    Builder builder(configs, nullptr);
    auto ctx = provider::AddInContext(platform::core::Context(), router);
    auto next = std::make_shared<RecordingHandler>();
    auto handler = builder.BuildChain(ctx, names).Then(next);
    if (!handler) return platform::core::Failure(handler.error());
    Recorder w;
    auto req = engine::middlewares::testutil::NewServerRequest("GET", "/x");
    engine::middlewares::testutil::RunSync((*handler)->ServeHTTP(w, req));
    return next->last.url.path;
  }

  runtime::InfoMap<runtime::MiddlewareInfo> configs;
};

TEST_F(MiddlewareBuilderTest, NamesTakeTheRoutersProviderAndTheFirstIsOutermost) {
  configs["a@kv"] = addPrefix("/a");
  configs["b@file"] = addPrefix("/b");
  auto path = serve({"a", "b@file"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  EXPECT_EQ(*path, "/b/a/x");
}

TEST_F(MiddlewareBuilderTest, SameMiddlewareTwiceIsNotRecursion) {
  configs["a@kv"] = addPrefix("/a");
  auto path = serve({"a", "a"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  EXPECT_EQ(*path, "/a/a/x");
  EXPECT_EQ(configs.at("a@kv")->Status, "");
}

TEST_F(MiddlewareBuilderTest, ChainNamingItselfIsRecursion) {
  configs["a@file"] = chainOf({"a"});
  auto path = serve({"a@file"});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().What(), "could not instantiate middleware a@file: recursion detected in a@file->a@file");
  EXPECT_EQ(configs.at("a@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(
      configs.at("a@file")->Err.Items(),
      (std::vector<std::string>{"could not instantiate middleware a@file: recursion detected in a@file->a@file"}));
}

TEST_F(MiddlewareBuilderTest, ChainMembersTakeTheChainsProviderAndAreQualifiedInPlace) {
  configs["b@file"] = chainOf({"c", "d@docker"});
  configs["c@file"] = addPrefix("/c");
  configs["d@docker"] = addPrefix("/d");
  configs["c@kv"] = addPrefix("/wrong");
  auto path = serve({"b@file"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  EXPECT_EQ(*path, "/d/c/x");
  EXPECT_EQ(configs.at("b@file")->Chain->Middlewares.Items(), (std::vector<std::string>{"c@file", "d@docker"}));
}

TEST_F(MiddlewareBuilderTest, RecordsThatFailToBuild) {
  auto multi = std::make_shared<runtime::MiddlewareInfo>();
  multi->Headers = dynamic::Headers{.CustomRequestHeaders = {{"X-A", "1"}}};
  multi->RateLimit = dynamic::RateLimit{};
  auto chain_and_retry = chainOf({"m"});
  chain_and_retry->Retry = dynamic::Retry{.Attempts = 2};
  auto plugin_only = std::make_shared<runtime::MiddlewareInfo>();
  plugin_only->Plugin.emplace();

  const std::string kMulti =
      "cannot create middleware: multi-types middleware not supported, consider declaring two different pieces of "
      "middleware instead";
  struct Case {
    std::string name;
    std::shared_ptr<runtime::MiddlewareInfo> info;
    std::string error;
  } cases[] = {
      {"multi@file", multi, kMulti},
      {"chainretry@file", chain_and_retry, kMulti},
      {"plugin@file", plugin_only,
       "invalid middleware \"plugin@file\" configuration: invalid middleware type or middleware does not exist"},
      {"empty@file", addPrefix(""), "prefix cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configs[c.name] = c.info;
    auto path = serve({c.name});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().What(), c.error);
    EXPECT_EQ(c.info->Status, runtime::kStatusDisabled);
    EXPECT_EQ(c.info->Err.Items(), (std::vector<std::string>{c.error}));
  }
  // The chain's members were qualified before the second kind was met.
  EXPECT_EQ(chain_and_retry->Chain->Middlewares.Items(), (std::vector<std::string>{"m@file"}));
}

TEST_F(MiddlewareBuilderTest, UnknownMiddlewareChangesNoEntry) {
  configs["a@kv"] = addPrefix("/a");
  configs["hollow@kv"] = nullptr;
  for (const std::string name : {"missing", "hollow"}) {
    auto path = serve({"a", name});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().What(), "middleware \"" + name + "@kv\" does not exist");
  }
  EXPECT_EQ(configs.at("a@kv")->Status, "");
  EXPECT_TRUE(configs.at("a@kv")->Err.empty());
}

TEST_F(MiddlewareBuilderTest, MemberFailureFailsTheChain) {
  configs["outer@file"] = chainOf({"inner"});
  configs["inner@file"] = addPrefix("");
  auto path = serve({"outer@file"});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().What(), "prefix cannot be empty");
  EXPECT_EQ(configs.at("inner@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(configs.at("outer@file")->Status, runtime::kStatusDisabled);
}

}  // namespace
}  // namespace engine::server::middleware

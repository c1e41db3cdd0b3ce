/*
 * Exercises the builder from names to a served request. Each case fills configs with runtime
 * records, builds a chain with a router's provider in the context and applies it; the fixture's
 * serve sends GET /x and returns the path the last handler saw, so the prefixes spell out which
 * middlewares ran and in what order. Failure cases compare the error text and then what was left
 * on the records. The final test goes through a real server, since type detection happens there.
 */
#include "engine/pkg/server/middleware/middlewares.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/provider/provider.h"
#include "platform/http/support_testing.h"

namespace engine::server::middleware {
namespace {

namespace http = platform::http;
namespace dynamic = config::dynamic;
namespace runtime = config::runtime;
using engine::middlewares::testutil::LogCapture;
using engine::middlewares::testutil::Recorder;
using engine::middlewares::testutil::RecordingHandler;

// A prefix middleware leaves its mark on the path, which makes it a probe for order; an empty
// prefix gives a record that fails when built.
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
    // No service builder is needed, as no record here configures the error-page kind.
    Builder builder(configs, nullptr);
    // The router's name supplies the provider for unqualified names: router@kv makes a into a@kv.
    auto ctx = provider::AddInContext(platform::core::Context(), router);
    auto next = std::make_shared<RecordingHandler>();
    auto handler = builder.BuildChain(ctx, names).Then(next);
    if (!handler) return platform::core::Failure(handler.error());
    Recorder w;
    auto req = engine::middlewares::testutil::NewServerRequest("GET", "/x");
    engine::middlewares::testutil::RunSync((*handler)->ServeHTTP(w, req));
    return next->last.url.path;
  }

  // Shared between the serve calls of one test, so the test can inspect afterwards what a build
  // wrote on the entries.
  runtime::InfoMap<runtime::MiddlewareInfo> configs;
};

TEST_F(MiddlewareBuilderTest, NamesTakeTheRoutersProviderAndTheFirstIsOutermost) {
  configs["a@kv"] = addPrefix("/a");
  configs["b@file"] = addPrefix("/b");
  auto path = serve({"a", "b@file"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  // a is outermost and runs first, turning /x into /a/x; b then makes it /b/a/x.
  EXPECT_EQ(*path, "/b/a/x");
}

// The two are siblings, each built from an empty stack, so neither finds its own name there.
TEST_F(MiddlewareBuilderTest, SameMiddlewareTwiceIsNotRecursion) {
  configs["a@kv"] = addPrefix("/a");
  auto path = serve({"a", "a"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  EXPECT_EQ(*path, "/a/a/x");
  EXPECT_EQ(configs.at("a@kv")->Status, "");
}

TEST_F(MiddlewareBuilderTest, ChainNamingItselfIsRecursion) {
  // The member a takes the chain's provider and becomes a@file, the name already on the stack.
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
  // A decoy: it would be picked if c took the router's provider kv instead of file from b@file.
  configs["c@kv"] = addPrefix("/wrong");
  auto path = serve({"b@file"});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  EXPECT_EQ(*path, "/d/c/x");
  EXPECT_EQ(configs.at("b@file")->Chain->Middlewares.Items(), (std::vector<std::string>{"c@file", "d@docker"}));
}

TEST_F(MiddlewareBuilderTest, RecordsThatFailToBuild) {
  auto multi = std::make_shared<runtime::MiddlewareInfo>();
  multi->Headers = dynamic::Headers{.CustomRequestHeaders = {{"X-A", "1"}}};
  // An engaged optional with default values counts as configured, so this is a second kind next to
  // Headers.
  multi->RateLimit = dynamic::RateLimit{};
  auto chain_and_retry = chainOf({"m"});
  chain_and_retry->Retry = dynamic::Retry{.Attempts = 2};
  auto plugin_only = std::make_shared<runtime::MiddlewareInfo>();
  // Plugin has no line in kKinds, so no kind is present.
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
  // The first three records fail while the kind is chosen; the last passes that and fails in the
  // prefix constructor. All end with the error recorded once and the status disabled.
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
  // A null entry is treated like a missing name: the key exists but holds nothing to record on.
  configs["hollow@kv"] = nullptr;
  for (const std::string name : {"missing", "hollow"}) {
    auto path = serve({"a", name});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().What(), "middleware \"" + name + "@kv\" does not exist");
  }
  // The neighbour a stays untouched: the failure belongs to a name without an entry.
  EXPECT_EQ(configs.at("a@kv")->Status, "");
  EXPECT_TRUE(configs.at("a@kv")->Err.empty());
}

TEST_F(MiddlewareBuilderTest, MemberFailureFailsTheChain) {
  configs["outer@file"] = chainOf({"inner"});
  configs["inner@file"] = addPrefix("");
  auto path = serve({"outer@file"});
  ASSERT_FALSE(path.has_value());
  // The member's message comes up unchanged, and both levels record it as they pass it on.
  EXPECT_EQ(path.error().What(), "prefix cannot be empty");
  EXPECT_EQ(configs.at("inner@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(configs.at("outer@file")->Status, runtime::kStatusDisabled);
}

// The content-type kind over a real HTTP server: without AutoDetect an answer that names no type
// goes out without one, with it the server's detection applies; a type that the handler sets,
// before or after the header's other fields, always goes out.
TEST_F(MiddlewareBuilderTest, ContentTypeDecidesWhetherTheServerDetectsATypeForAnAnswerWithoutOne) {
  auto contentType = [](bool autoDetect) {
    auto info = std::make_shared<runtime::MiddlewareInfo>();
    info->ContentType = dynamic::ContentType{.AutoDetect = autoDetect};
    return info;
  };
  configs["keep@file"] = contentType(false);
  configs["detect@file"] = contentType(true);
  auto page = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // As the reverse proxy copies an upstream's fields: appended to what is already there.
    if (r.url.path == "/typed") w.Header().AddRaw("Content-Type", "text/x-upstream");
    co_await w.Write("<html><body>page</body></html>");
  });
  struct Case {
    std::string middleware;
    std::string path;
    std::string want;  // the Content-Type line, empty for none
  };
  const Case cases[] = {
      {"keep@file", "/", ""},
      {"keep@file", "/typed", "Content-Type: text/x-upstream\r\n"},
      {"detect@file", "/", "Content-Type: text/html; charset=utf-8\r\n"},
      {"detect@file", "/typed", "Content-Type: text/x-upstream\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middleware + " " + c.path);
    Builder builder(configs, nullptr);
    auto handler =
        builder.BuildChain(provider::AddInContext(platform::core::Context(), "router@file"), {c.middleware}).Then(page);
    ASSERT_TRUE(handler) << handler.error().What();
    http::testing::TestServer server(*handler);
    http::testing::RawClient client(server.Port());
    // Connection: close makes the server end the connection after the answer, so ReadAll has an
    // end.
    ASSERT_TRUE(client.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.ReadAll();
    // Confirms that the page arrived; without this, a broken answer would pass the case that wants
    // no type.
    ASSERT_NE(answer.find("page"), std::string::npos) << answer;
    const auto line = answer.find("Content-Type:");
    // The + 2 keeps the line's own \r\n, matching the form of want; no line at all gives the empty
    // string.
    const std::string got = line == std::string::npos ? "" : answer.substr(line, answer.find("\r\n", line) + 2 - line);
    EXPECT_EQ(got, c.want) << answer;
  }
}

}  // namespace
}  // namespace engine::server::middleware

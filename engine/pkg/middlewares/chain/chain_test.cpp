/*
 * Checks the chain middleware with a fake builder in place of the real one. FakeBuilder records
 * the names it is asked for and returns one constructor per name; the handlers built from them
 * leave their names in the request's "X-Path" header, from which the test reads the wrapping
 * order.
 */
#include "engine/pkg/middlewares/chain/chain.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::chain {
namespace {

namespace http = platform::http;
using testutil::Recorder;
using testutil::RecordingHandler;

// Each member adds its name to the "X-Path" request header; "bad" fails to build.
class FakeBuilder : public chainBuilder {
 public:
  lib::alice::Chain BuildChain(const platform::core::Context&, const std::vector<std::string>& names) override {
    asked = names;
    std::vector<lib::alice::Constructor> constructors;
    for (const auto& name : names) {
      // A bad name fails when its constructor runs, not in BuildChain, so the error has to travel
      // through the chain's Then to reach the caller of New.
      constructors.push_back([name](http::HandlerPtr next) -> platform::core::Result<http::HandlerPtr> {
        if (name == "bad") return platform::core::Failf("cannot build {}", name);
        return http::HandlerFunc([name, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          // Adding the name before calling next puts the outermost member first, so {"a@file",
          // "b@file"} must give exactly that order.
          r.header.Add("X-Path", name);
          co_await next->ServeHTTP(w, r);
        });
      });
    }
    return lib::alice::Chain(std::move(constructors));
  }
  std::vector<std::string> asked;
};

TEST(ChainMiddlewareTest, MembersWrapTheNextHandlerInOrder) {
  testutil::LogCapture logs;
  FakeBuilder builder;
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, {.Middlewares = {"a@file", "b@file"}}, builder, "c@file");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(builder.asked, (std::vector<std::string>{"a@file", "b@file"}));
  Recorder w;
  auto req = testutil::NewServerRequest("GET", "/");
  testutil::RunSync((*h)->ServeHTTP(w, req));
  ASSERT_EQ(next->calls, 1);
  auto path = next->last.header.Values("X-Path");
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0], "a@file");
  EXPECT_EQ(path[1], "b@file");
  // The fake members log nothing, so the single entry has to come from the chain's own New.
  EXPECT_EQ(logs.Matching("Creating middleware").size(), 1u);
  EXPECT_EQ(logs.Matching("middlewareType=Chain").size(), 1u);
}

TEST(ChainMiddlewareTest, FailsWithTheFirstMemberFailure) {
  FakeBuilder builder;
  auto h = New({}, std::make_shared<RecordingHandler>(), {.Middlewares = {"a", "bad"}}, builder, "c@file");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().What(), "cannot build bad");
}

}  // namespace
}  // namespace engine::middlewares::chain

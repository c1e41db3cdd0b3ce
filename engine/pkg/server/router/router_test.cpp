/*
 * Tests the HTTP router manager from JSON configuration to served answer. The fixture's build
 * parses the JSON, makes the runtime configuration and keeps the manager's handlers by entry
 * point; serve then sends one request to such a handler and returns what was recorded. The fake
 * service manager answers with the qualified service name, so a response body shows which router
 * matched and which provider was applied. build has to run before serve, whose lookup throws for
 * an unknown entry point.
 */
#include "engine/pkg/server/router/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/middleware/middlewares.h"
#include "engine/pkg/server/provider/provider.h"
#include "lib/mux/mux.h"

namespace engine::server::router {
namespace {

namespace http = platform::http;
namespace runtime = config::runtime;
namespace testutil = engine::middlewares::testutil;

// Answers "service <qualified name>"; "panic" throws while serving; "route" adds whether the
// router's match reached it.
class fakeServices final : public serviceManager {
 public:
  platform::core::Result<http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx, const std::string& name,
                                                     ResponseModifier) override {
    // Counted before the check for "absent", so a service that fails to build is included.
    ++built;
    std::string qualified = provider::GetQualifiedName(ctx, name);
    // The '@' in the prefix ends the service name, so "absent@file" fails while "absentee@file"
    // would be built.
    if (qualified.starts_with("absent@")) return platform::core::Failf("the service {:?} does not exist", qualified);
    return http::HandlerFunc([qualified](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      // Thrown inside the coroutine, so the exception appears when a request is served and not
      // while the handlers are built.
      if (qualified.starts_with("panic@")) throw std::runtime_error("boom");
      std::string text = "service " + qualified;
      if (qualified.starts_with("route@")) text += lib::mux::CurrentRoute(r) ? " matched" : " unmatched";
      co_await w.Write(text);
    });
  }
  void LaunchHealthCheck() override {}
  int built = 0;
};

class HTTPRouterManagerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs it. When the JSON does not parse, build stops there and
  // handlers keeps its former content.
  void build(std::string_view json, std::vector<std::string> entry_points = {"web"}) {
    config::dynamic::Configuration dynamic;
    auto st = config::parser::UnmarshalJSON(json, dynamic);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    // Kept in the fixture because the manager records errors and qualified names on it, which the
    // tests read afterwards.
    conf = runtime::NewConfig(dynamic);
    middleware::Builder middlewares(conf.Middlewares, nullptr);
    // The manager and the middleware builder end with this call, so the tests serve handlers that
    // have outlived both.
    Manager manager(&conf, &services, &middlewares, &chains, nullptr);
    handlers = manager.BuildHandlers({}, entry_points, /*tls=*/false);
  }

  testutil::Recorder serve(const std::string& entry_point, std::string host, std::string path = "/") {
    testutil::Recorder w;
    auto req = testutil::NewServerRequest("GET", path, std::move(host));
    testutil::RunSync(handlers.at(entry_point)->ServeHTTP(w, req));
    return w;
  }

  testutil::LogCapture logs;
  fakeServices services;
  middleware::ChainBuilder chains{config::static_::Configuration{}, nullptr, nullptr};
  runtime::Configuration conf;
  std::map<std::string, http::HandlerPtr> handlers;
};

// Two of the five routers must serve; the other three fail for different reasons (no service, a
// rule that does not parse, an unknown service) and must not disturb them.
TEST_F(HTTPRouterManagerTest, RoutesByHostAndPathAndLeavesBrokenRoutersOut) {
  build(R"j({"http": {
    "routers": {
      "api@file": {"entryPoints": ["web"], "rule": "Host(`a.com`) && PathPrefix(`/api`)", "service": "api"},
      "site@file": {"entryPoints": ["web"], "rule": "Host(`a.com`)", "service": "site"},
      "noservice@file": {"entryPoints": ["web"], "rule": "Host(`b.com`)"},
      "badrule@file": {"entryPoints": ["web"], "rule": "Host(`c.com`", "service": "site"},
      "absent@file": {"entryPoints": ["web"], "rule": "Host(`d.com`)", "service": "absent"}}}})j");
  // Both rules for a.com match this path, and the one that also names the path must win although
  // neither sets a priority.
  EXPECT_EQ(serve("web", "a.com", "/api/x").body, "service api@file");
  // The upper-case letter and the port must not keep the Host rule from matching.
  EXPECT_EQ(serve("web", "A.com:80", "/").body, "service site@file");
  // The only router for b.com was left out, so the request matches no route.
  auto missing = serve("web", "b.com");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  EXPECT_EQ(conf.Routers.at("noservice@file")->Err.Items(),
            (std::vector<std::string>{"the service is missing on the router"}));
  EXPECT_EQ(conf.Routers.at("badrule@file")->Status, runtime::kStatusDisabled);
  // The quotes around the name come from the {:?} format in fakeServices.
  EXPECT_EQ(conf.Routers.at("absent@file")->Err.Items(),
            (std::vector<std::string>{"the service \"absent@file\" does not exist"}));
  EXPECT_TRUE(conf.Routers.at("api@file")->Err.empty());
}

TEST_F(HTTPRouterManagerTest, RouterOnTwoEntryPointsIsBuiltOnce) {
  build(R"j({"http": {"routers": {
    "shared@file": {"entryPoints": ["web", "other"], "rule": "Host(`a.com`)", "service": "svc"}}}})j",
        {"web", "other"});
  // One call for two entry points: the second one takes the handler stored by the manager.
  EXPECT_EQ(services.built, 1);
  EXPECT_EQ(serve("web", "a.com").body, "service svc@file");
  EXPECT_EQ(serve("other", "a.com").body, "service svc@file");
}

TEST_F(HTTPRouterManagerTest, MiddlewareNamesAreQualifiedInTheRuntimeRecord) {
  build(R"j({"http": {
    "routers": {"r@file": {"entryPoints": ["web"], "rule": "Host(`a.com`)", "service": "svc",
                           "middlewares": ["prefix", "other@docker"]}},
    "middlewares": {"prefix@file": {"addPrefix": {"prefix": "/p"}},
                    "other@docker": {"addPrefix": {"prefix": "/o"}}}}})j");
  // "prefix" gets the provider of its router, r@file, while "other@docker" names its own and stays
  // as written.
  EXPECT_EQ(conf.Routers.at("r@file")->Middlewares.Items(), (std::vector<std::string>{"prefix@file", "other@docker"}));
  // The fake service does not report the path, so this shows only that the request gets through
  // both middlewares.
  EXPECT_EQ(serve("web", "a.com").body, "service svc@file");
}

TEST_F(HTTPRouterManagerTest, EntryPointWithoutRoutersAnswers404) {
  build(R"j({})j", {"web"});
  auto w = serve("web", "a.com");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// The servers follow Dispatch from the entry point's handler instead of awaiting it, so the
// layers that only hand the request on (the decorator, the rule router) take no frame: the
// answers must be those of ServeHTTP, the match must reach the service, and the request must
// have its own context back afterwards, also after a failure.
TEST_F(HTTPRouterManagerTest, DispatchingServesAsServeHTTPDoes) {
  // The request path "/a" fits Path(`/{x}`), so r.com reaches the service that reports its match,
  // and p.com reaches the one that throws.
  build(R"j({"http": {"routers": {
    "p@file": {"entryPoints": ["web"], "rule": "Host(`p.com`)", "service": "panic"},
    "r@file": {"entryPoints": ["web"], "rule": "Host(`r.com`) && Path(`/{x}`)", "service": "route"}}}})j");
  struct Case {
    const char* host;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"r.com", 200, "service route@file matched"},
      {"p.com", 500, "Internal Server Error\n"},
      {"nowhere.com", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Each host is served both ways with a new recorder and request, so nothing is carried from
    // one run to the other.
    for (bool dispatched : {false, true}) {
      testutil::Recorder w;
      auto req = testutil::NewServerRequest("GET", "/a", c.host);
      http::Handler& root = *handlers.at("web");
      if (dispatched) {
        // The lambda and what it refers to live until RunSync returns, so the coroutine may use
        // them by reference.
        testutil::RunSync([&]() -> asio::awaitable<void> {
          // The scope has to stay alive until the resolved handler is done, since that handler
          // writes through the scope's writer.
          http::DispatchScope scope(w, req);
          if (http::Handler* serving = http::Resolve(root, scope)) co_await serving->ServeHTTP(scope.Writer(), req);
        }());
      } else {
        testutil::RunSync(root.ServeHTTP(w, req));
      }
      const std::string how = std::string(c.host) + (dispatched ? ", dispatched" : ", awaited");
      EXPECT_EQ(w.code, c.code) << how;
      EXPECT_EQ(w.body, c.body) << how;
      EXPECT_EQ(lib::mux::CurrentRoute(req), nullptr) << how << ": the router's match outlived the call";
    }
  }
}

TEST_F(HTTPRouterManagerTest, FailureWhileServingIsAnswered500) {
  build(
      R"j({"http": {"routers": {"p@file": {"entryPoints": ["web"], "rule": "Host(`a.com`)", "service": "panic"}}}})j");
  // The exception must end as an answer and not come out of RunSync.
  auto w = serve("web", "a.com");
  EXPECT_EQ(w.code, 500);
}

}  // namespace
}  // namespace engine::server::router

/*
 * Checks how a ManagerFactory answers "api@internal" when a cluster API is supplied. A hook
 * replaces the engine's API with a fixed answer, so the body shows which of the two handlers
 * replied. Each case builds its own factory, asks it for the handler and then either compares the
 * error or serves one request through a recorder.
 */
#include "pkg/drovane/service/service.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace ombrix::drovane::service {
namespace {

namespace http = platform::http;
namespace testutil = ::engine::middlewares::testutil;

// The handler keeps its own copy of the text, so it can outlive the caller's string.
http::HandlerPtr serviceAnswer(std::string text) {
  return http::HandlerFunc(
      [text](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write(text); });
}

// A cluster API with one route of its own; every other path falls through.
ClusterAPIBuilder serviceClusterAPI() {
  return [](const config::static_::Config&, std::shared_ptr<runtime::Configuration>, const info::Getter*,
            http::HandlerPtr fall_through) -> http::HandlerPtr {
    // The fallback is captured as a shared handler, so it lives as long as the handler returned
    // here.
    return http::HandlerFunc([fall_through](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      if (r.url.path == "/api/cluster/overview") {
        co_await w.Write("cluster");
        co_return;
      }
      co_await fall_through->ServeHTTP(w, r);
    });
  };
}

TEST(InternalHandlersTest, TheClusterAPIStandsInFrontOfTheEngineAPI) {
  ::engine::safe::Pool pool{platform::core::Context()};
  ::engine::server::service::InternalServiceHooks hooks;
  // The factory installs the real engine API only when this hook is empty, so setting it keeps
  // that one out.
  hooks.NewAPIBuilder = [](const ::engine::config::static_::Configuration&) -> ::engine::server::service::APIBuilder {
    return [](std::shared_ptr<runtime::Configuration>) { return serviceAnswer("engine"); };
  };
  struct Case {
    std::string name;
    bool api;
    std::string path;
    std::string want;  // the body, or the error text
  };
  const Case cases[] = {
      {"cluster route", true, "/api/cluster/overview", "cluster"},
      {"engine route falls through", true, "/api/rawdata", "engine"},
      {"no api section", false, "/api/rawdata", "api is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::static_::Config conf;
    // The section only has to be present. Without it the factory drops the cluster API builder and
    // the engine itself refuses the service.
    if (c.api) conf.Configuration.API.emplace();
    ManagerFactory factory(conf, pool, nullptr, nullptr, serviceClusterAPI(), hooks);
    auto handlers = factory.Build(std::make_shared<runtime::Configuration>());
    auto h = handlers->BuildHTTP(platform::core::Context(), "api@internal", nullptr);
    // The expected text is an error here and a body below, so a case that fails to build
    // unexpectedly is still caught by the comparison.
    if (!h) {
      EXPECT_EQ(h.error().What(), c.want);
      continue;
    }
    testutil::Recorder rec;
    auto req = testutil::NewServerRequest("GET", c.path);
    testutil::RunSync((*h)->ServeHTTP(rec, req));
    EXPECT_EQ(rec.body, c.want);
  }
  // The factories are local to the loop body, so all of them are gone before the pool they were
  // given is stopped.
  pool.Stop();
}

}  // namespace
}  // namespace ombrix::drovane::service

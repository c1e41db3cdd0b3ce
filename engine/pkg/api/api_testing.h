// Test fixtures for the engine API and the cluster API in front of it: a runtime configuration
// with routers, services and middlewares of every protocol and status, and a way to send one
// GET (or other) request through a handler and read the answer.
//
//   auto rt = testing::FixtureRuntime();
//   auto got = testing::Serve(*router, "GET", "/api/http/routers?search=host");
//   EXPECT_EQ(got.code, 200);
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace engine::api::testing {

namespace runtime = config::runtime;
namespace dynamic = config::dynamic;

struct Answer {
  int code = 0;
  platform::http::Header header;
  std::string body;
};

// A server-side request for an origin-form target ("/api/rawdata?page=2").
inline platform::http::Request Request(std::string_view method, std::string_view target) {
  platform::http::Request req;
  req.method = std::string(method);
  auto url = platform::http::ParseRequestURI(target);
  EXPECT_TRUE(url.has_value()) << target;
  if (url) req.url = *url;
  req.request_uri = std::string(target);
  req.host = "proxy.test";
  return req;
}

inline Answer Serve(platform::http::Handler& handler, std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::http::Request req = Request(method, target);
  for (auto& [k, v] : headers) req.header.Set(k, v);
  middlewares::testutil::Recorder w;
  middlewares::testutil::RunSync(handler.ServeHTTP(w, req));
  return {w.code == 0 ? 200 : w.code, w.header, w.body};
}

// Routers whoami@docker (enabled, Host rule), api@internal, bad@file (disabled, two errors),
// warn@file (warning); services whoami@docker (load balancer, one server UP and one DOWN) and
// mirror@file (mirroring); middlewares auth@file (basic auth with a user), plug@file (a plugin)
// and empty@file (no kind); one TCP router and service, one UDP router and service.
inline std::shared_ptr<runtime::Configuration> FixtureRuntime() {
  dynamic::Configuration conf;
  auto& http = conf.HTTP.emplace();
  http.Routers["whoami@docker"] =
      dynamic::Router{.EntryPoints = {"web"}, .Service = "whoami@docker", .Rule = "Host(`whoami.test`)"};
  http.Routers["api@internal"] =
      dynamic::Router{.EntryPoints = {"traefik"}, .Service = "api@internal", .Rule = "PathPrefix(`/api`)"};
  http.Routers["bad@file"] = dynamic::Router{.EntryPoints = {"web"}, .Service = "nothing@file", .Rule = "Path(`/bad`)"};
  http.Routers["warn@file"] = dynamic::Router{.EntryPoints = {"web"}, .Service = "whoami@docker", .Rule = "Path(`/w`)"};
  dynamic::Service lb;
  lb.LoadBalancer.emplace().Servers = {dynamic::Server{.URL = "http://10.0.0.1:80"},
                                       dynamic::Server{.URL = "http://10.0.0.2:80"}};
  http.Services["whoami@docker"] = lb;
  dynamic::Service mirror;
  mirror.Mirroring.emplace().Service = "whoami@docker";
  http.Services["mirror@file"] = mirror;
  dynamic::Middleware auth;
  auth.BasicAuth.emplace().Users = {"bob:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"};
  http.Middlewares["auth@file"] = auth;
  dynamic::Middleware plug;
  plug.Plugin.emplace().ForceCase.emplace();
  http.Middlewares["plug@file"] = plug;
  http.Middlewares["empty@file"] = dynamic::Middleware{};
  auto& tcp = conf.TCP.emplace();
  tcp.Routers["db@file"] = dynamic::TCPRouter{.EntryPoints = {"pg"}, .Service = "db@file", .Rule = "HostSNI(`*`)"};
  tcp.Services["db@file"].emplace().LoadBalancer.emplace().Servers = {dynamic::TCPServer{.Address = "10.0.0.3:5432"}};
  auto& udp = conf.UDP.emplace();
  udp.Routers["dns@file"] = dynamic::UDPRouter{.EntryPoints = {"dns"}, .Service = "dns@file"};
  udp.Services["dns@file"].emplace().LoadBalancer.emplace().Servers = {dynamic::UDPServer{.Address = "10.0.0.4:53"}};

  auto rt = std::make_shared<runtime::Configuration>(runtime::NewConfig(conf));
  rt->Routers.at("bad@file")->AddError("the service \"nothing@file\" does not exist", true);
  rt->Routers.at("bad@file")->AddError("a second <problem> & more", true);
  rt->Routers.at("warn@file")->AddError("a <warning>", false);
  rt->Services.at("whoami@docker")->UpdateServerStatus("http://10.0.0.1:80", "UP");
  rt->Services.at("whoami@docker")->UpdateServerStatus("http://10.0.0.2:80", "DOWN");
  rt->Routers.at("whoami@docker")->Using = {"web"};
  rt->PopulateUsedBy();
  return rt;
}

}  // namespace engine::api::testing

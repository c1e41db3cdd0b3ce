/*
 * Builds small dynamic configurations, turns them into runtime records with NewConfig and checks
 * what the later steps leave in those records. One test covers the users lists and the JSON text,
 * another the grouping of routers by entry point. The last one drives InfoState and ServiceInfo
 * directly, without a configuration. Expected errors and lists are compared exactly, so their
 * texts and order are part of what is tested.
 */
#include "engine/pkg/config/runtime/runtime.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"

namespace engine::config::runtime {
namespace {

dynamic::Configuration Sample() {
  dynamic::Configuration c;
  auto& http = c.HTTP.emplace();
  // The three middleware names cover three cases: "auth" has no provider and must be found as
  // "auth@file", "other@docker" is already qualified, and "missing" matches no record.
  http.Routers["r@file"] =
      dynamic::Router{.EntryPoints = {"web"}, .Middlewares = {"auth", "other@docker", "missing"}, .Service = "svc"};
  // Has no "@provider" part in its own name, yet names the same service as "r@file".
  http.Routers["plain"] = dynamic::Router{.EntryPoints = {"web"}, .Service = "svc"};
  http.Middlewares["auth@file"] = dynamic::Middleware{};
  http.Middlewares["other@docker"] = dynamic::Middleware{};
  http.Services["svc@file"] = dynamic::Service{};
  auto& udp = c.UDP.emplace();
  // No router refers to this service, so its users list has to stay empty.
  udp.Services["dns@file"] = dynamic::UDPService{};
  return c;
}

TEST(RuntimeTest, OnlyTLSGivesAnEmptyConfiguration) {
  dynamic::Configuration c;
  c.TLS.emplace().Stores["default"] = tls::Store{};
  Configuration rt = NewConfig(c);
  EXPECT_EQ(parser::MarshalJSON(rt), "{}");
}

TEST(RuntimeTest, PopulateUsedBy) {
  Configuration rt = NewConfig(Sample());
  rt.PopulateUsedBy();
  EXPECT_EQ(rt.Middlewares.at("auth@file")->UsedBy, types::List<std::string>({"r@file"}));
  EXPECT_EQ(rt.Middlewares.at("other@docker")->UsedBy, types::List<std::string>({"r@file"}));
  // Only "r@file" is listed, although "plain" also names "svc": a router without a provider in its
  // name does not count as a user here.
  EXPECT_EQ(rt.Services.at("svc@file")->UsedBy, types::List<std::string>({"r@file"}));
  EXPECT_EQ(rt.Routers.at("plain")->Status, "enabled");
  EXPECT_EQ(parser::MarshalJSON(*rt.Middlewares.at("auth@file")), R"({"status":"enabled","usedBy":["r@file"]})");
  std::string json = parser::MarshalJSON(rt);
  // An empty users list is left out of the JSON, so only the status remains for "dns@file".
  EXPECT_NE(json.find(R"("updServices":{"dns@file":{"status":"enabled"}})"), std::string::npos) << json;
}

TEST(RuntimeTest, RoutersByEntryPoints) {
  struct Case {
    std::string name;
    std::vector<std::string> router_eps;
    std::string status;
    std::vector<std::string> errors;
    std::vector<std::string> using_eps;
  };
  const Case cases[] = {
      {"one unknown", {"web", "nope"}, "warning", {"entryPoint \"nope\" doesn't exist"}, {"web"}},
      {"only unknown",
       {"nope"},
       "disabled",
       {"entryPoint \"nope\" doesn't exist", "no valid entryPoint for this router"},
       {}},
      {"none", {}, "disabled", {"no valid entryPoint for this router"}, {}},
      {"repeated", {"web", "web"}, "enabled", {}, {"web"}},
  };
  for (const auto& c : cases) {
    dynamic::Configuration d;
    d.HTTP.emplace().Routers["r@file"] = dynamic::Router{.EntryPoints = types::List<std::string>(c.router_eps)};
    Configuration rt = NewConfig(d);
    // Grouping is what sets the status, errors and Using checked below, so it has to run before
    // they are read.
    auto by = rt.GetRoutersByEntryPoints({}, {"web"}, false);
    const auto& info = *rt.Routers.at("r@file");
    EXPECT_EQ(info.Status, c.status) << c.name;
    EXPECT_EQ(std::vector<std::string>(info.Err.begin(), info.Err.end()), c.errors) << c.name;
    EXPECT_EQ(std::vector<std::string>(info.Using.begin(), info.Using.end()), c.using_eps) << c.name;
    // A router left without a valid entry point must not create an entry for "web" either.
    EXPECT_EQ(by.count("web"), c.using_eps.empty() ? 0u : 1u) << c.name;
    // The router has no TLS section, so asking for TLS routers finds nothing, whatever its entry
    // points.
    EXPECT_TRUE(rt.GetRoutersByEntryPoints({}, {"web"}, true).empty()) << c.name;
  }

  dynamic::Configuration d;
  // Names no entry points, so it must end up on both "a" and "b".
  d.TCP.emplace().Routers["t@file"] = dynamic::TCPRouter{};
  Configuration rt = NewConfig(d);
  auto by = rt.GetTCPRoutersByEntryPoints({}, {"a", "b"});
  EXPECT_EQ(by.size(), 2u);
  EXPECT_EQ(rt.TCPRouters.at("t@file")->Using, types::List<std::string>({"a", "b"}));
}

TEST(RuntimeTest, AddErrorAndServerStatus) {
  InfoState s{.Err = {}, .Status = "enabled"};
  s.AddError("x", false);
  s.AddError("x", true);  // already there: nothing changes
  EXPECT_EQ(s.Status, "warning");
  s.AddError("y", true);
  // A later non-critical error is added to the list but must not lift "disabled" back to
  // "warning". The list then holds x, y and z, the second "x" having been dropped.
  s.AddError("z", false);
  EXPECT_EQ(s.Status, "disabled");
  EXPECT_EQ(s.Err.size(), 3u);

  ServiceInfo svc;
  EXPECT_TRUE(svc.GetAllStatus().empty());
  svc.UpdateServerStatus("http://a", "UP");
  // Taken before the second update, so it must still say "UP" afterwards: the statuses are
  // returned as a copy, not as a view.
  auto copy = svc.GetAllStatus();
  svc.UpdateServerStatus("http://a", "DOWN");
  EXPECT_EQ(copy.at("http://a"), "UP");
  EXPECT_EQ(svc.GetAllStatus().at("http://a"), "DOWN");
}

}  // namespace
}  // namespace engine::config::runtime

/*
 * The guard is tested directly against hand-written tables, BuildHandlers is run on configurations
 * written as JSON, and the TCP service manager is tested on its own. JSON goes through runtimeOf
 * into a runtime configuration, and building writes its errors and statuses into the entries of
 * that same configuration, where the tests read them back. Problems that are only logged are found
 * through a log capture. TLS options that routers name have to be registered before the build,
 * since a router naming unknown options is disabled.
 */
#include "engine/pkg/server/router/tcp/router.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/provider/provider.h"
#include "engine/pkg/tcp/wrr_load_balancer.h"

namespace engine::server::router::tcp {
namespace {

namespace http = platform::http;
namespace runtime = config::runtime;
namespace testutil = engine::middlewares::testutil;

// A parse failure is reported without stopping the test, because a function that returns a value
// cannot use the ASSERT macros. Later mismatches in the same test may then just follow from the
// bad JSON.
runtime::Configuration runtimeOf(std::string_view json) {
  config::dynamic::Configuration conf;
  auto st = config::parser::UnmarshalJSON(json, conf);
  EXPECT_TRUE(st.has_value()) << st.error().What();
  return runtime::NewConfig(conf);
}

TEST(MisdirectedRequestGuardTest, ComparesTheOptionsOfHostAndServerName) {
  // b.com's routers name different options, so its handshakes use the default ones.
  auto names = std::make_shared<const HostOptionNames>(
      HostOptionNames{{"a.com", "A"}, {"b.com", "default"}, {"c.com", "C"}, {"d.com", "C"}});
  auto next = std::make_shared<testutil::RecordingHandler>();
  auto guard = NewMisdirectedRequestGuard(next, names);
  struct Case {
    std::string name;
    std::string host;
    std::optional<std::string> server_name;  // none: no TLS
    bool passes;
  } cases[] = {
      {"plain request", "b.com", std::nullopt, true},
      {"host is the server name apart from case and port", "A.COM:443", "a.com", true},
      {"host negotiated with the default options, handshake with others", "b.com", "a.com", false},
      {"host without options of its own, handshake with the default", "x.com", "b.com", true},
      {"host without options of its own, handshake with others", "x.com", "a.com", false},
      {"server name written in upper case", "b.com", "A.com", false},
      {"host whose routers differ, handshake with the default", "b.com", "y.com", true},
      {"another host with the same options", "d.com", "c.com", true},
      {"host with options, handshake with the default", "c.com", "x.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recording handler serves all rows, so its count restarts here.
    next->calls = 0;
    testutil::Recorder w;
    auto req = testutil::NewServerRequest("GET", "/", c.host);
    // A request is over TLS when its `tls` is set. Leaving it unset makes the plain request, which
    // passes whatever its Host.
    if (c.server_name) {
      req.tls.emplace().server_name = *c.server_name;
    }
    {
      // Followed instead of awaited, a passing request goes straight to the next handler.
      http::DispatchScope scope(w, req);
      // Resolve has to name the handler that will answer: the next one for a passing request, the
      // guard itself when it refuses. The scope ends with this block, before the request is served
      // below.
      http::Handler* want = c.passes ? static_cast<http::Handler*>(next.get()) : guard.get();
      EXPECT_EQ(http::Resolve(*guard, scope), want);
    }
    // The same request is now served by the guard directly, so both ways of dispatching have to
    // reach the same decision.
    testutil::RunSync(guard->ServeHTTP(w, req));
    if (c.passes) {
      EXPECT_EQ(next->calls, 1);
    } else {
      // A refused request must not touch the next handler at all; the guard writes the whole
      // answer.
      EXPECT_EQ(next->calls, 0);
      EXPECT_EQ(w.code, 421);
      EXPECT_EQ(w.body, "Misdirected Request\n");
    }
  }
}

// With the default options for every host (or no host at all), any host passes whatever the
// handshake's server name, straight to the next handler.
TEST(MisdirectedRequestGuardTest, PassesEverythingWhenAllHostsUseTheDefaultOptions) {
  auto next = std::make_shared<testutil::RecordingHandler>();
  // An empty table and one that lists only "default" have to behave alike, since a missing host
  // also means "default".
  for (const auto& names : {HostOptionNames{}, HostOptionNames{{"a.com", "default"}, {"b.com", "default"}}}) {
    auto guard = NewMisdirectedRequestGuard(next, std::make_shared<const HostOptionNames>(names));
    // The pairs mix listed and unlisted hosts, a Host with upper case and a port, and a TLS
    // connection with an empty server name, which is not the same as no TLS.
    for (const auto& [host, server_name] : std::vector<std::pair<std::string, std::string>>{
             {"a.com", "b.com"}, {"x.com", "a.com"}, {"a.com", ""}, {"B.COM:443", "y.com"}}) {
      SCOPED_TRACE(host + " via " + server_name);
      next->calls = 0;
      testutil::Recorder w;
      auto req = testutil::NewServerRequest("GET", "/", host);
      req.tls.emplace().server_name = server_name;
      {
        http::DispatchScope scope(w, req);
        EXPECT_EQ(http::Resolve(*guard, scope), next.get());
      }
      testutil::RunSync(guard->ServeHTTP(w, req));
      EXPECT_EQ(next->calls, 1);
    }
  }
}

// The name is tried as written and then in lower case, and keys are matched exactly. "A.COM"
// misses first and is then found as "a.com"; "B.com" is found as written; "b.com" finds nothing,
// because the stored key keeps its capital, and gets "default".
TEST(MisdirectedRequestGuardTest, FindTLSOptionName) {
  HostOptionNames names{{"a.com", "A"}, {"B.com", "B"}};
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {{"a.com", "A"}, {"A.COM", "A"}, {"B.com", "B"}, {"b.com", "default"}, {"x.com", "default"}};
  for (const auto& c : cases) EXPECT_EQ(findTLSOptionName(names, c.host), c.want) << c.host;
}

// Builds the router of a single entry point, "web". The configuration is a member so that a test
// can read the statuses and errors the build left in it.
class TCPRouterManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<::engine::tcp::Router> build(std::string_view json) {
    conf = runtimeOf(json);
    services = std::make_unique<service::tcp::Manager>(conf.TCPServices);
    // Both handlers answer 404, so a 404 in a test means that the request got through to them, and
    // a 421 that the guard stopped it.
    Manager manager(services.get(), {{"web", http::NotFoundHandler()}}, {{"web", http::NotFoundHandler()}}, &tlsManager,
                    &conf);
    auto routers = manager.BuildHandlers({}, {"web"});
    EXPECT_EQ(routers.size(), 1u);
    // Indexing gives a null router if "web" is missing, so a test that uses the router checks it
    // first.
    return routers["web"];
  }

  // Call before build. The options are default ones apart from their names, as these tests depend
  // on the names alone. They are given with their provider ("A@file"), because a router of that
  // provider asking for "A" is looked up under the qualified name.
  void setOptions(std::vector<std::string> names) {
    types::Map<::engine::tls::Options> options;
    for (auto& n : names) options[n] = ::engine::tls::Options{};
    types::List<std::optional<::engine::tls::CertAndStores>> certificates;
    tlsManager.UpdateConfigs({}, {}, options, certificates);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testutil::LogCapture logs;
  runtime::Configuration conf;
  std::unique_ptr<service::tcp::Manager> services;
  ::engine::tls::Manager tlsManager;
};

// Each router but the last breaks one requirement, and all share an entry point, so one failing
// router must not keep the others from being examined. "absent" appears as "absent@file" in its
// error because an unqualified service name takes the router's provider.
TEST_F(TCPRouterManagerTest, TCPRouterFailuresAreRecorded) {
  build(R"j({"tcp": {
    "routers": {
      "noservice@file": {"entryPoints": ["web"], "rule": "HostSNI(`a`)"},
      "norule@file": {"entryPoints": ["web"], "service": "svc"},
      "badrule@file": {"entryPoints": ["web"], "service": "svc", "rule": "Host(`a`)"},
      "missing@file": {"entryPoints": ["web"], "service": "absent", "rule": "HostSNI(`a`)"},
      "notls@file": {"entryPoints": ["web"], "service": "svc", "rule": "HostSNI(`a.com`)"},
      "badoptions@file": {"entryPoints": ["web"], "service": "svc", "rule": "HostSNI(`b.com`)",
                          "tls": {"options": "nope"}},
      "ok@file": {"entryPoints": ["web"], "service": "svc", "rule": "HostSNI(`*`)"}},
    "services": {"svc@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:1"}]}}}}})j");
  // The notls router names a host without TLS. It is left out with a log line only, so it has no
  // recorded error, just like the working router, whose catch-all rule needs no TLS.
  struct Case {
    std::string router;
    std::string error;  // empty: no error
  } cases[] = {
      {"noservice@file", "the service is missing on the router"},
      {"norule@file", "router has no rule"},
      {"badrule@file", "unknown rule Host(`a`)"},
      {"missing@file", "the service \"absent@file\" does not exist"},
      {"notls@file", ""},
      {"ok@file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.router);
    const auto& info = conf.TCPRouters.at(c.router);
    if (c.error.empty()) {
      EXPECT_TRUE(info->Err.empty());
    } else {
      EXPECT_EQ(info->Status, runtime::kStatusDisabled);
      // The whole list is compared, so a second error on the same router would fail too.
      EXPECT_EQ(info->Err.Items(), (std::vector<std::string>{c.error}));
    }
  }
  // Only the status is checked here; the unknown options "nope" disable the router.
  EXPECT_EQ(conf.TCPRouters.at("badoptions@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(logs.Matching("TCP Router ignored, cannot specify a Host rule without TLS").size(), 1u);
}

// A host whose two routers both ask for the same options (a client-certificate check, say)
// is negotiated with those options and keeps their name in the guard's table (not
// "default"): a request whose Host is that host over a connection negotiated for another host
// with the default options gets 421. A host whose routers name different options is
// negotiated with the default ones and is reached through any default handshake.
TEST_F(TCPRouterManagerTest, TheGuardComparesTheOptionsEachHostIsNegotiatedWith) {
  // All three are registered, so any "default" in the guard's table comes from conflicting or
  // absent options, not from an unknown name.
  setOptions({"mtls@file", "A@file", "B@file"});
  // The resulting names are "mtls@file" for secure.com, on which both routers agree, and "default"
  // for mixed.com, whose routers name A and B. open.com has TLS without naming options, so it
  // counts as "default" as well.
  auto router = build(R"j({"http": {"routers": {
    "api@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`secure.com`) && Path(`/api`)",
                 "tls": {"options": "mtls"}},
    "ui@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`secure.com`)", "tls": {"options": "mtls"}},
    "a@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`mixed.com`)", "tls": {"options": "A"}},
    "b@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`mixed.com`)", "tls": {"options": "B"}},
    "open@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`open.com`)", "tls": {}}}}})j");
  ASSERT_NE(router, nullptr);
  struct Case {
    std::string host;
    std::string server_name;
    int code;  // 404: passed to the HTTPS handler
  } cases[] = {
      {"secure.com", "open.com", 421},  {"secure.com", "secure.com", 404}, {"open.com", "secure.com", 421},
      {"open.com", "other.com", 404},   {"mixed.com", "open.com", 404},    {"open.com", "mixed.com", 404},
      {"mixed.com", "secure.com", 421},
  };
  // For example, secure.com over open.com compares "mtls@file" with "default" and gives 421, and
  // so does the reverse. mixed.com over open.com compares "default" with "default" and reaches the
  // 404 handler. other.com is in no rule and also counts as "default".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " over " + c.server_name);
    testutil::Recorder w;
    auto req = testutil::NewServerRequest("GET", "/api", c.host);
    // The server name is set by hand, so no handshake takes place and only the guard's comparison
    // is tested.
    req.tls.emplace().server_name = c.server_name;
    testutil::RunSync(router->GetHTTPSHandler()->ServeHTTP(w, req));
    EXPECT_EQ(w.code, c.code);
  }
}

TEST_F(TCPRouterManagerTest, HTTPRoutersWithDifferentOptionsOnOneHostAreWarned) {
  // "missing" is deliberately not registered, which is what disables the third router below.
  setOptions({"A@file", "B@file"});
  build(R"j({"http": {"routers": {
    "one@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`same.com`)", "tls": {"options": "A"}},
    "two@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`same.com`)", "tls": {"options": "B"}},
    "three@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`x.com`)", "tls": {"options": "missing"}},
    "four@file": {"entryPoints": ["web"], "service": "s", "rule": "Host(`", "tls": {"options": "A"}}}}})j");
  // The error stored on the routers starts in lower case and the log line with a capital, so the
  // two are matched separately.
  const std::string kDifferent =
      "found different TLS options for routers on the same host same.com, so using the default TLS options instead";
  // Conflicting options are a warning and do not disable the routers. Both get the same text,
  // whichever of them was seen first.
  for (const std::string name : {"one@file", "two@file"}) {
    const auto& info = conf.Routers.at(name);
    EXPECT_EQ(info->Status, runtime::kStatusWarning) << name;
    EXPECT_EQ(info->Err.Items(), (std::vector<std::string>{kDifferent})) << name;
  }
  // Unknown options and a rule that cannot be parsed are both critical, unlike the conflict above.
  EXPECT_EQ(conf.Routers.at("three@file")->Status, runtime::kStatusDisabled);
  EXPECT_EQ(conf.Routers.at("four@file")->Status, runtime::kStatusDisabled);
  // Must hold before the first error is read below.
  ASSERT_EQ(conf.Routers.at("four@file")->Err.size(), 1u);
  // Only the start is compared, as the rest is the rule parser's own wording.
  EXPECT_TRUE(conf.Routers.at("four@file")->Err[0].starts_with("invalid rule Host(`, error: "))
      << conf.Routers.at("four@file")->Err[0];
  // Logged once for the host, although two routers are involved.
  EXPECT_EQ(logs.Matching("Found different TLS options for routers on the same host same.com").size(), 1u);
}

// A weighted service that reaches itself again is refused, with the cycle's error on each
// service on it; the router on it is left out like any router whose service fails.
TEST_F(TCPRouterManagerTest, ServicesOnACycleAreLeftOut) {
  // The first router asks for "a", which is a@file. That service lists lb@file and then b@file,
  // which lists a@file again and closes the cycle. self@file is the shortest case, a service that
  // lists itself.
  build(R"j({"tcp": {
    "routers": {
      "loop@file": {"entryPoints": ["web"], "service": "a", "rule": "HostSNI(`*`)"},
      "self@file": {"entryPoints": ["web"], "service": "self", "rule": "HostSNI(`*`)"}},
    "services": {
      "self@file": {"weighted": {"services": [{"name": "self@file"}]}},
      "a@file": {"weighted": {"services": [{"name": "lb@file"}, {"name": "b@file"}]}},
      "b@file": {"weighted": {"services": [{"name": "a@file", "weight": 2}]}},
      "lb@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1:1"}]}}}}})j");
  // The path starts at the service the router asked for and ends where it repeats. b@file carries
  // this same text, not one rotated to start at itself.
  const std::string ab = R"(services refer to each other in a cycle: "a@file" -> "b@file" -> "a@file")";
  const std::string self = R"(services refer to each other in a cycle: "self@file" -> "self@file")";
  struct Case {
    std::string name;
    std::string error;  // empty: no error
  } services[] = {{"a@file", ab}, {"b@file", ab}, {"self@file", self}, {"lb@file", ""}},
    routers[] = {{"loop@file", ab}, {"self@file", self}};
  // lb@file is a child of a service on the cycle but not on it, so it stays enabled and without an
  // error.
  for (const auto& c : services) {
    SCOPED_TRACE(c.name);
    const auto& info = conf.TCPServices.at(c.name);
    EXPECT_EQ(info->Status, c.error.empty() ? runtime::kStatusEnabled : runtime::kStatusDisabled);
    EXPECT_EQ(info->Err.Items(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
  // A router gets its service's error unchanged, so the cycle can be read from the router alone.
  for (const auto& c : routers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conf.TCPRouters.at(c.name)->Status, runtime::kStatusDisabled);
    EXPECT_EQ(conf.TCPRouters.at(c.name)->Err.Items(), std::vector<std::string>{c.error});
  }
}

// Calls the service manager without any router, covering a service with one unusable server, both
// types at once, no type, and weighted services with a good and a missing child.
TEST(TCPServiceManagerTest, Services) {
  testutil::LogCapture logs;
  auto conf = runtimeOf(R"j({"tcp": {"services": {
    "lb@file": {"loadBalancer": {"servers": [{"address": "127.0.0.1"}, {"address": "127.0.0.1:5432"}]}},
    "both@file": {"loadBalancer": {"servers": []}, "weighted": {"services": []}},
    "none@file": {},
    "w@other": {"weighted": {"services": [{"name": "lb", "weight": 2}]}},
    "broken@other": {"weighted": {"services": [{"name": "absent"}]}}}}})j");
  service::tcp::Manager services(conf.TCPServices);
  // Stands for a router of provider "file", so the unqualified names below become "lb@file",
  // "both@file" and "none@file".
  auto ctx = provider::AddInContext({}, "router@file");

  auto lb = services.BuildTCP(ctx, "lb");
  ASSERT_TRUE(lb.has_value()) << lb.error().What();
  // The JSON gives no termination delay, so 100 is a default that must be in place once the
  // service is built.
  EXPECT_EQ(conf.TCPServices.at("lb@file")->LoadBalancer->TerminationDelay, 100);
  // The address without a port costs one log line and does not fail the service. The log escapes
  // quotes, hence the backslashes in the searched text.
  EXPECT_EQ(logs.Matching("In service \\\"lb@file\\\"").size(), 1u) << logs.All();
  // Servers are numbered by their place in the configuration, so the second keeps number 1
  // although the first was not usable.
  EXPECT_EQ(logs.Matching("Creating TCP server 1 at 127.0.0.1:5432").size(), 1u);

  // Having both blocks is already an error, even though both of their lists are empty.
  auto both = services.BuildTCP(ctx, "both");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().What(),
            "cannot create service: multi-types service not supported, consider declaring two different pieces of "
            "service instead");
  EXPECT_EQ(conf.TCPServices.at("both@file")->Status, runtime::kStatusDisabled);

  auto none = services.BuildTCP(ctx, "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "the service \"none@file\" does not have any type defined");

  // A child without a provider takes the router's provider.
  auto weighted = services.BuildTCP(ctx, "w@other");
  // "lb" must have become "lb@file" here; taking the weighted service's own provider would give
  // "lb@other", which is not configured.
  ASSERT_TRUE(weighted.has_value()) << weighted.error().What();

  // The child's error is handed up as it is and names the child, not the weighted service.
  auto broken = services.BuildTCP(ctx, "broken@other");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().What(), "the service \"absent@file\" does not exist");
  // A missing child leaves the weighted service enabled, whereas a cycle disables each service on
  // it.
  EXPECT_EQ(conf.TCPServices.at("broken@other")->Status, runtime::kStatusEnabled);
}

}  // namespace
}  // namespace engine::server::router::tcp

/*
 * Runs the plugin middleware builder together with a real engine builder, both reading one shared
 * map of middleware records. A test fills that map, has a chain built under the context of
 * router@file and serves a GET request through the result, so the path or status at the end shows
 * which middlewares ran and in what order. Failed builds are checked from two sides: the error
 * handed back by the chain, and the errors left on the records. The two distributed limits are
 * driven by a scripted limiter and by an estimator whose state is pushed by hand.
 */
#include "pkg/drovane/middleware/builder.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/middleware/middlewares.h"
#include "engine/pkg/server/provider/provider.h"

namespace ombrix::drovane::middleware {
namespace {

namespace http = platform::http;
namespace dynamic = engine::config::dynamic;
namespace runtime = engine::config::runtime;
namespace tu = engine::middlewares::testutil;

using infoPtr = std::shared_ptr<runtime::MiddlewareInfo>;

// Member names are stored as given; an unqualified one gets the chain's provider when the chain is
// built, which changes this record in place.
infoPtr builderChain(std::vector<std::string> members) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->Chain = dynamic::Chain{.Middlewares = std::move(members)};
  return info;
}
// A prefix leaves its mark on the path, which makes the order of the middlewares visible: "/one"
// turns /x into /one/x.
infoPtr builderPrefix(std::string prefix) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->AddPrefix = dynamic::AddPrefix{.Prefix = std::move(prefix)};
  return info;
}
// Sets a single plugin kind. The failure cases add a second kind to the returned record to provoke
// the multi-type error.
infoPtr builderForceCase(std::string header) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->Plugin.emplace().ForceCase.emplace().Headers = {std::move(header)};
  return info;
}
// The source is stored by name and not checked here, so a wrong name surfaces when the chain is
// applied.
infoPtr builderJWT(std::string source) {
  auto info = std::make_shared<runtime::MiddlewareInfo>();
  info->Plugin.emplace().JWTAuth.emplace().Source = std::move(source);
  return info;
}

// What one build and one request left behind. An empty path means that the chain was not built, or
// that a middleware answered without calling the final handler; a request that got through
// untouched shows "/x".
struct builderOutcome {
  platform::core::Result<http::HandlerPtr> handler;
  std::string path;  // the request path that reached the final handler
  // Keyed by qualified name, with an entry just for records that hold at least one error.
  std::map<std::string, std::vector<std::string>> errors;
};

// The members are the builder's inputs. Each build() makes new builders over them, but the records
// in configs live on, so errors recorded by one call are still there for the next unless the test
// empties the map.
class PluginBuilderTest : public ::testing::Test {
 protected:
  PluginBuilderTest() {
    // Each source has settings for one kind of authentication, which the wrong-kind cases rely on.
    // No client is made for the LDAP source: ldapClients stays empty, and the missing-client case
    // needs that.
    sources["secret"].JWT.emplace().SigningSecret = "s";
    sources["ldap-only"].LDAP.emplace().URL = "ldap://127.0.0.1:1";
  }

  // Builds the chain, serves GET /x if that worked, then collects the recorded errors in either
  // case.
  builderOutcome build(const std::vector<std::string>& names) {
    // Made first because the plugin builder keeps a pointer to it. Then() applies the chain within
    // this function, so the returned handler may outlive both builders.
    engine::server::middleware::Builder engine_builder(configs, nullptr);
    Builder builder(configs, ldapClients, keySets, sources, estimator, limiter, &engine_builder);
    // The provider is taken from the router's qualified name: under router@file, "p1" is looked up
    // as "p1@file".
    auto ctx = engine::server::provider::AddInContext(platform::core::Context(), "router@file");
    auto next = std::make_shared<tu::RecordingHandler>();
    builderOutcome out{builder.BuildChain(ctx, names).Then(next), "", {}};
    if (out.handler) {
      auto req = tu::NewServerRequest("GET", "/x");
      tu::Recorder w;
      tu::RunSync((*out.handler)->ServeHTTP(w, req));
      // The request recorded by the final handler means something only if that handler was called.
      if (next->calls) out.path = next->last.url.path;
    }
    // Walks the whole map and not just the requested names, so errors on nested chain members show
    // up too. A record with an error must also be disabled, as these failures are critical.
    for (const auto& [name, info] : configs) {
      if (!info->Err.Items().empty()) {
        out.errors[name] = info->Err.Items();
        EXPECT_EQ(info->Status, "disabled") << name;
      }
    }
    return out;
  }

  runtime::InfoMap<runtime::MiddlewareInfo> configs;
  LDAPClients ldapClients;
  KeySets keySets;
  auth::Sources sources;
  // Null unless a test sets them. Chains without a distributed limit build without either.
  distributed::api::IFRTracker* estimator = nullptr;
  distributed::api::Limiter* limiter = nullptr;
};

TEST_F(PluginBuilderTest, BuildsChainsPluginsAndEngineMiddlewares) {
  configs["p1@file"] = builderPrefix("/one");
  configs["p2@file"] = builderPrefix("/two");
  configs["case@file"] = builderForceCase("x-api-KEY");
  configs["inner@file"] = builderChain({"p2", "case"});
  // The first member runs first and later prefixes go in front: /x becomes /one/x, then /two/one/x
  // through inner, then /one/two/one/x. Naming p1 twice is no recursion, because neither use is
  // nested in the other.
  configs["outer@file"] = builderChain({"p1", "inner", "p1@file"});
  configs["empty@file"] = builderChain({});
  configs["jwtheaders@file"] = builderJWT("secret");
  // An engine kind beside a plugin kind is not rejected, unlike a chain beside a plugin kind,
  // which is a multi-type error.
  configs["jwtheaders@file"]->Headers.emplace();

  struct Case {
    std::vector<std::string> names;
    std::string path;
  };
  // The last row tells the order apart: p2 gives /two/x, the empty chain changes nothing, and p1
  // then gives /one/two/x.
  for (const auto& c : std::vector<Case>{{{"outer"}, "/one/two/one/x"},
                                         {{"p1", "p1"}, "/one/one/x"},
                                         {{"case", "case"}, "/x"},
                                         {{"empty"}, "/x"},
                                         {{"p2@file", "empty@file", "p1"}, "/one/two/x"}}) {
    auto out = build(c.names);
    ASSERT_TRUE(out.handler) << out.handler.error().What();
    EXPECT_EQ(out.path, c.path);
    EXPECT_TRUE(out.errors.empty());
  }
  // Chain members are rewritten with the chain's provider.
  EXPECT_EQ(configs["outer@file"]->Chain->Middlewares, (std::vector<std::string>{"p1@file", "inner@file", "p1@file"}));
  // A JWT record that also sets the engine's headers builds only the JWT middleware: no token, 401.
  auto jwt = build({"jwtheaders"});
  // The build has to succeed for the empty path to mean a refusal. Had the engine's headers
  // middleware been built instead, the request would have arrived as /x.
  ASSERT_TRUE(jwt.handler);
  EXPECT_EQ(jwt.path, "");
}

TEST_F(PluginBuilderTest, FailuresAreRecordedOnTheMiddlewares) {
  const std::string multi =
      "cannot create middleware: multi-types middleware not supported, consider declaring two different pieces of "
      "middleware instead";
  struct Case {
    const char* name;
    // Called with an emptied map, so a case lists just the records it needs.
    std::function<void(runtime::InfoMap<runtime::MiddlewareInfo>&)> setup;
    std::vector<std::string> names;
    std::string error;
    // Compared as a whole: a record missing from this map must have no error. It is empty for the
    // unknown middleware, which has no record to write to.
    std::map<std::string, std::vector<std::string>> recorded;
  };
  const std::vector<Case> cases = {
      {"missing middleware", [](auto&) {}, {"nope"}, R"(middleware "nope@file" does not exist)", {}},
      {"recursion through two chains",
       [](auto& c) {
         // Applying a reaches b, which reaches a again. The error travels back up unchanged, so
         // both records end up with the same text, once each.
         c["a@file"] = builderChain({"b"});
         c["b@file"] = builderChain({"a"});
       },
       {"a"},
       "could not instantiate middleware a@file: recursion detected in a@file->b@file->a@file",
       {{"a@file", {"could not instantiate middleware a@file: recursion detected in a@file->b@file->a@file"}},
        {"b@file", {"could not instantiate middleware a@file: recursion detected in a@file->b@file->a@file"}}}},
      {"a chain of itself",
       [](auto& c) { c["a@file"] = builderChain({"a"}); },
       {"a"},
       "could not instantiate middleware a@file: recursion detected in a@file->a@file",
       {{"a@file", {"could not instantiate middleware a@file: recursion detected in a@file->a@file"}}}},
      {"two plugin kinds",
       [](auto& c) {
         // The limiter is null throughout this test, yet the multi-type error is the one reported:
         // the count of kinds is settled before a kind's own needs.
         auto info = builderForceCase("x-A");
         info->Plugin->RateLimit.emplace();
         c["m@file"] = info;
       },
       {"m"},
       multi,
       {{"m@file", {multi}}}},
      {"chain and plugin kind",
       [](auto& c) {
         // An empty chain still counts as a kind, since being set is what matters and not having
         // members.
         auto info = builderForceCase("x-A");
         info->Chain.emplace();
         c["m@file"] = info;
       },
       {"m"},
       multi,
       {{"m@file", {multi}}}},
      {"empty plugin record",
       [](auto& c) {
         // The plugin section is present but no kind in it is chosen.
         c["m@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["m@file"]->Plugin.emplace();
       },
       {"m"},
       R"(invalid Ombrix middleware "m@file" configuration: invalid middleware type or middleware does not exist)",
       {{"m@file",
         {R"(invalid Ombrix middleware "m@file" configuration: invalid middleware type or middleware does not exist)"}}}},
      {"unknown JWT source",
       [](auto& c) { c["j@file"] = builderJWT("nope"); },
       {"j"},
       R"(unable to find a JWT authentication source "nope")",
       {{"j@file", {R"(unable to find a JWT authentication source "nope")"}}}},
      {"source without JWT settings inside a chain",
       [](auto& c) {
         // The member fails on its own record first, then the chain that needed it records the
         // same text.
         c["j@file"] = builderJWT("ldap-only");
         c["c@file"] = builderChain({"j"});
       },
       {"c"},
       R"(authentication source "ldap-only" is not for JWT)",
       {{"j@file", {R"(authentication source "ldap-only" is not for JWT)"}},
        {"c@file", {R"(authentication source "ldap-only" is not for JWT)"}}}},
      {"LDAP source without a client",
       [](auto& c) {
         // The source exists and has LDAP settings, so the lookup that fails is the one among the
         // clients.
         c["l@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["l@file"]->Plugin.emplace().LDAPAuth.emplace().Source = "ldap-only";
       },
       {"l"},
       R"(unable to find an LDAP client for the authentication source "ldap-only")",
       {{"l@file", {R"(unable to find an LDAP client for the authentication source "ldap-only")"}}}},
      {"sources of the wrong kind",
       [](auto& c) {
         // Puts a new record under the name and lets the callback choose the plugin kind in it.
         auto plugin = [&](const std::string& name, auto set) {
           c[name] = std::make_shared<runtime::MiddlewareInfo>();
           set(c[name]->Plugin.emplace());
         };
         plugin("h@file", [](dynamic::Plugin& p) { p.HMACAuth.emplace().Source = "secret"; });
         plugin("o@file", [](dynamic::Plugin& p) { p.OIDCAuth.emplace().Source = "nope"; });
         plugin("i@file", [](dynamic::Plugin& p) { p.OAuthIntrospection.emplace().Source = "secret"; });
         c["all@file"] = builderChain({"o", "i", "h"});  // applied last to first
       },
       {"all"},
       R"(authentication source "secret" has no HMAC config)",
       {{"h@file", {R"(authentication source "secret" has no HMAC config)"}},
        {"all@file", {R"(authentication source "secret" has no HMAC config)"}}}},
      {"unknown OIDC and introspection sources",
       [](auto& c) {
         c["o@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["o@file"]->Plugin.emplace().OIDCAuth.emplace().Source = "nope";
         c["i@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["i@file"]->Plugin.emplace().OAuthIntrospection.emplace().Source = "secret";
         // The introspection member is applied first and its failure ends the build, so o@file is
         // not reached and records nothing, although its source is unknown too. The next case
         // tries it alone.
         c["both@file"] = builderChain({"o", "i"});
       },
       {"both"},
       R"(authentication source "secret" is not for oAuth token introspection)",
       {{"i@file", {R"(authentication source "secret" is not for oAuth token introspection)"}},
        {"both@file", {R"(authentication source "secret" is not for oAuth token introspection)"}}}},
      {"unknown OIDC source",
       [](auto& c) {
         c["o@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["o@file"]->Plugin.emplace().OIDCAuth.emplace().Source = "nope";
       },
       {"o"},
       R"(unable to find an OIDC authentication source "nope")",
       {{"o@file", {R"(unable to find an OIDC authentication source "nope")"}}}},
      {"distributed limit with a conflicting source criterion",
       [](auto& c) {
         c["rl@file"] = std::make_shared<runtime::MiddlewareInfo>();
         auto& criterion = c["rl@file"]->Plugin.emplace().RateLimit.emplace().SourceCriterion.emplace();
         // Either field alone would pick a valid criterion; the conflict comes from setting both.
         criterion.RequestHost = true;
         criterion.RequestHeaderName = "X-Who";
       },
       {"rl"},
       "requestHost and RequestHeaderName are mutually exclusive",
       {{"rl@file", {"requestHost and RequestHeaderName are mutually exclusive"}}}},
      {"distributed in-flight limit on a proxy without the features server",
       [](auto& c) {
         c["ifr@file"] = std::make_shared<runtime::MiddlewareInfo>();
         c["ifr@file"]->Plugin.emplace().InFlightReq.emplace();
       },
       {"ifr"},
       R"(no in-flight tracker for the distributed in-flight limit "ifr@file")",
       {{"ifr@file", {R"(no in-flight tracker for the distributed in-flight limit "ifr@file")"}}}},
  };
  for (const auto& c : cases) {
    // Without this, records and errors of the previous case would show up in the comparison.
    configs = {};
    c.setup(configs);
    // Only the in-flight case runs without the features server.
    distributed::api::StateEstimator est;
    // The choice hangs on the case's name: a new case with "in-flight" in its name would also run
    // without an estimator. The pointer is set anew on each pass because est lives for one pass.
    estimator = std::string(c.name).find("in-flight") == std::string::npos ? &est : nullptr;
    auto out = build(c.names);
    // Stops here on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(out.handler) << c.name;
    EXPECT_EQ(out.handler.error().What(), c.error) << c.name;
    EXPECT_EQ(out.errors, c.recorded) << c.name;
  }
}

// A limiter that answers every question with `answer`, or fails when `fail` is set; it keeps
// the subjects and sources it was asked about.
class builderLimiter final : public distributed::api::Limiter {
 public:
  // Empty means that the request may pass.
  std::string answer;
  bool fail = false;
  // Pairs of subject and source, the reverse of the call's argument order.
  std::vector<std::pair<std::string, std::string>> asked;
  asio::awaitable<platform::core::Result<::RateLimitResponse>> RateLimitRequest(std::string source,
                                                                                std::string subject) override {
    // Noted before the failure is decided, so failed questions are kept as well.
    asked.emplace_back(subject, source);
    if (fail) co_return platform::core::Failf("server timed out on rate limit request");
    ::RateLimitResponse r;
    r.set_error(answer);
    co_return r;
  }
};

TEST_F(PluginBuilderTest, DistributedLimitsAnswer) {
  builderLimiter fake;
  distributed::api::StateEstimator est;
  limiter = &fake;
  estimator = &est;
  configs["rl@file"] = std::make_shared<runtime::MiddlewareInfo>();
  configs["rl@file"]->Plugin.emplace().RateLimit.emplace();
  configs["ifr@file"] = std::make_shared<runtime::MiddlewareInfo>();
  configs["ifr@file"]->Plugin.emplace().InFlightReq.emplace();

  // Like build(), but returns the status and body. The builders are new on each call, so whatever
  // carries over from one call to the next sits in fake and est.
  auto serve = [&](const std::string& name) {
    engine::server::middleware::Builder engine_builder(configs, nullptr);
    Builder builder(configs, ldapClients, keySets, sources, estimator, limiter, &engine_builder);
    auto ctx = engine::server::provider::AddInContext(platform::core::Context(), "router@file");
    auto next = std::make_shared<tu::RecordingHandler>();
    auto handler = builder.BuildChain(ctx, {name}).Then(next);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed build is
    // merely noted here.
    EXPECT_TRUE(handler.has_value());
    // The host is the key the in-flight limit counts by, and must match the one pushed below.
    auto req = tu::NewServerRequest("GET", "/x", "example.com");
    tu::Recorder w;
    tu::RunSync((*handler)->ServeHTTP(w, req));
    return std::make_pair(w.code == 0 ? 200 : w.code, w.body);
  };

  // The rate limit asks under its qualified name; any refusal text answers 429, a limiter
  // that fails lets the request pass.
  EXPECT_EQ(serve("rl").first, 200);
  // Guards the index on the next line.
  ASSERT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(fake.asked[0].first, "rl@file");
  // The limiter's text decides the answer but is not shown to the client, who gets the plain
  // status text.
  fake.answer = "Request blocked by rate limiting. Please wait for 500ms before sending new requests";
  EXPECT_EQ(serve("rl"), std::make_pair(429, std::string("Too Many Requests\n")));
  fake.answer = "unable to get bucket set: invalid average: 0";
  EXPECT_EQ(serve("rl").first, 429);
  fake.fail = true;
  EXPECT_EQ(serve("rl").first, 200);

  // The in-flight limit passes everything before the first push, then counts by host.
  EXPECT_EQ(serve("ifr").first, 200);
  distributed::api::StateMap pushed;
  // A maximum of 1 with nothing in flight leaves room for exactly this request.
  pushed["ifr@file"].set_max_in_flight_requests(1);
  est.Sync(pushed, 1);
  EXPECT_EQ(serve("ifr").first, 200);
  EXPECT_TRUE(est.LocalCounts().empty());  // released when the request left
  (*pushed["ifr@file"].mutable_in_flight_requests())["example.com"] = 1;
  // One request for example.com is now reported in flight and the maximum is still 1, so one more
  // would make 2 and is refused.
  est.Sync(pushed, 2);
  EXPECT_EQ(serve("ifr"), std::make_pair(429, std::string("Too Many Requests\n")));
}

}  // namespace
}  // namespace ombrix::drovane::middleware

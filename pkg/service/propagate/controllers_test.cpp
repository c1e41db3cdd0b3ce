#include "pkg/service/propagate/controllers.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/config/chunker/chunker.h"
#include "pkg/service/propagate/specs.h"

namespace ombrix::service::propagate {
namespace {

namespace exec = platform::orchestration::exec;
namespace orch_api = platform::orchestration::api;
using ::engine::config::dynamic::Configuration;

// Keeps every applied configuration in call order, so a test can tell a task that completed
// without applying from one that applied: both return success, but only the second makes the
// vector grow.
class controllersRecordingServer final : public Server {
 public:
  void ApplyDynamic(const Configuration& c) override { dynamics.push_back(c); }
  void ApplyStatic(const config::static_::Config& c) override { statics.push_back(c); }
  std::vector<Configuration> dynamics;
  std::vector<config::static_::Config> statics;
};

// A task of `service` at `version` with the chunks of `data` (3 bytes per chunk) in `configs`.
orch_api::Task controllersDynamicTask(const std::string& data, exec::ConfigSet& configs, std::uint64_t version) {
  orch_api::Task task;
  task.set_id("t" + std::to_string(version));
  task.set_service_id("svc-dynamic");
  task.set_spec_version(version);
  task.mutable_spec()->mutable_generic()->set_kind("dynamic");
  // Adding 1 after the integer division keeps the loop from producing a fourth chunk. With 10
  // bytes the step is 4 and the chunks hold 4, 4 and 2 bytes; a step of 3 would leave one byte
  // over. From 7 bytes up the result is three chunks, which the first test asserts.
  const std::size_t third = data.size() / 3 + 1;
  for (std::size_t off = 0, i = 0; off < data.size(); off += third, ++i) {
    orch_api::Config c;
    // The version is part of the id, so the chunks of two versions can sit in the same config set
    // without replacing each other.
    c.set_id(fmt::format("chunk-{}-{}", version, i));
    c.mutable_spec()->set_data(data.substr(off, third));
    configs.Put(c);
    // References are added in offset order, because the payload can only be put together again by
    // following them in that order.
    auto* ref = task.mutable_spec()->add_configs();
    ref->set_config_id(c.id());
    ref->set_type(orch_api::ConfigReference::CONFIG);
  }
  return task;
}

// The router name tells the versions apart once applied, and the session secret gives the masking
// something to hide.
Configuration controllersSecretConfig(const std::string& router) {
  Configuration c;
  auto& http = c.HTTP.emplace();
  http.Routers[router] = ::engine::config::dynamic::Router{.Service = "s"};
  ::engine::config::dynamic::Middleware m;
  m.Plugin.emplace().OIDCAuth.emplace().Session.emplace().Secret = "0123456789abcdef";
  http.Middlewares["login"] = m;
  return c;
}

TEST(ProxyControllersTest, DynamicTasksApplyReassembledMaskedAndNewestConfigurations) {
  controllersRecordingServer server;
  // Version 2 is delivered first, then version 1, then version 2 again. The recorded count goes 1,
  // 1, 2, so only the older version is skipped and an equal one is not.
  cluster::Executor executor({}, {});
  auto factories = ProxyFactories({.server = &server});
  auto& dynamic = factories.at("dynamic");
  exec::ConfigSet configs;

  auto v2 = config::dynamic::Marshal(controllersSecretConfig("v2"));
  auto v1 = config::dynamic::Marshal(controllersSecretConfig("v1"));
  ASSERT_TRUE(v2 && v1);
  auto newer = controllersDynamicTask(*v2, configs, 2);
  ASSERT_EQ(newer.spec().configs_size(), 3);
  ASSERT_TRUE(dynamic(newer, executor, configs));
  ASSERT_EQ(server.dynamics.size(), 1u);
  // Refers into the recorded copy, so it is read before the next call appends to the vector and
  // may move its elements.
  const auto& session = server.dynamics[0].HTTP->Middlewares["login"]->Plugin->OIDCAuth->Session;
  // The visible field carries the mask while the usable value travels beside it in RealSecret; a
  // proxy that received only the mask could not work with the session.
  EXPECT_EQ(session->Secret, "XXXXX");
  EXPECT_EQ(session->RealSecret, "0123456789abcdef");
  EXPECT_TRUE(server.dynamics[0].HTTP->Routers.contains("v2"));

  // The task of the older definition, built late, must not undo the newer one.
  auto older = controllersDynamicTask(*v1, configs, 1);
  ASSERT_TRUE(dynamic(older, executor, configs)) << "a stale task still completes";
  EXPECT_EQ(server.dynamics.size(), 1u) << "and applies nothing";
  // A restarted task of the current version applies again.
  ASSERT_TRUE(dynamic(newer, executor, configs));
  EXPECT_EQ(server.dynamics.size(), 2u);
}

// A payload can fail at reading its chunks, at decompressing them or at parsing the JSON. Each
// failure must surface as an error with its own prefix and leave the server and the info store as
// they were.
TEST(ProxyControllersTest, UndecodableTasksFailAndApplyNothing) {
  controllersRecordingServer server;
  info::Store infos;
  cluster::Executor executor({}, {});
  auto factories = ProxyFactories({.server = &server, .info = &infos});
  exec::ConfigSet configs;

  orch_api::Task missing_chunk;
  // This id is never put into the config set, so the read of the chunk itself fails.
  missing_chunk.mutable_spec()->add_configs()->set_config_id("chunk-gone");
  orch_api::Task not_json;
  not_json.mutable_spec()->mutable_generic()->mutable_payload()->set_value("not json");
  orch_api::Task not_gzip;
  orch_api::Config plain;
  plain.set_id("chunk-plain");
  // Readable as a chunk and valid as JSON, but not compressed, so the failure comes one step later
  // than for the missing chunk.
  plain.mutable_spec()->set_data("{}");
  configs.Put(plain);
  not_gzip.mutable_spec()->add_configs()->set_config_id("chunk-plain");

  struct Case {
    std::string name, kind;
    orch_api::Task task;
    std::string prefix;
  };
  const Case cases[] = {
      {"unreadable chunk", "dynamic", missing_chunk, "unable to unchunk task payload: unable to read chunk: "},
      {"chunks that are no payload", "dynamic", not_gzip, "unable to unmarshal task payload: unable to decompress"},
      {"static payload not JSON", "static", not_json, "unable to unmarshal task payload: "},
      {"cluster information not JSON", "clusterinfo", not_json, "unable to unmarshal task payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind comes from the table and not from the task, which is why the same not_json task can
    // serve both the static and the clusterinfo factory.
    auto got = factories.at(c.kind)(c.task, executor, configs);
    ASSERT_FALSE(got);
    // Only the start is compared, since what follows is the text of the underlying decoder.
    EXPECT_TRUE(got.error().What().starts_with(c.prefix)) << got.error().What();
  }
  // Checked after all the cases, so a partial apply by any of them would show here.
  EXPECT_TRUE(server.dynamics.empty());
  EXPECT_TRUE(server.statics.empty());
  EXPECT_EQ(infos.Get(), info::Info{});
}

TEST(ProxyControllersTest, StaticAndClusterInfoPayloadsReplaceWhatTheProxyHeld) {
  controllersRecordingServer server;
  info::Store infos;
  cluster::Executor executor({}, {});
  auto factories = ProxyFactories({.server = &server, .info = &infos});
  exec::ConfigSet configs;

  setenv("DOGSTATSD_HOST_IP", "192.0.2.7", 1);
  config::static_::Config conf;
  conf.Configuration.Metrics.emplace().Datadog.emplace().Address = "localhost:8125";
  auto spec = NewStaticSpec(conf, "ingress");
  ASSERT_TRUE(spec);
  orch_api::Task task;
  *task.mutable_spec() = spec->task();
  ASSERT_TRUE(factories.at("static")(task, executor, configs));
  unsetenv("DOGSTATSD_HOST_IP");
  ASSERT_EQ(server.statics.size(), 1u);
  EXPECT_EQ(server.statics[0].Configuration.Metrics->Datadog->Address, "192.0.2.7:8125")
      << "the proxy adapts the configuration before applying it";

  info::Info first;
  first.Platform = "Swarm";
  first.Nodes.push_back(info::Node{.ID = "n1"});
  // Has no nodes on purpose: if the store merged payloads, n1 from the first one would remain and
  // the final comparison would fail.
  info::Info second;
  second.Platform = "OnPremise";
  for (const auto& i : {first, second}) {
    auto s = NewClusterInfoSpec(i, "ingress");
    ASSERT_TRUE(s);
    orch_api::Task t;
    *t.mutable_spec() = s->task();
    ASSERT_TRUE(factories.at("clusterinfo")(t, executor, configs));
  }
  EXPECT_EQ(infos.Get(), second) << "no node of the first payload survives";
}

// With only a server given there is no factory for clusterinfo or acmechallenges; those kinds need
// the info store and the challenge applier. The comparison is order sensitive, so the factories
// must iterate with dynamic before static.
TEST(ProxyControllersTest, MeshProxiesRegisterOnlyTheirKinds) {
  controllersRecordingServer server;
  auto mesh = ProxyFactories({.server = &server});
  std::vector<std::string> kinds;
  for (const auto& [k, f] : mesh) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"dynamic", "static"}));
}

// Stores each pair of maps as one record, keeping an absent map distinct from an empty one.
class controllersChallengeRecorder final : public ChallengeApplier {
 public:
  void ApplyChallenges(std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
                       std::optional<std::map<std::string, ::engine::provider::acme::Certificate>> tls) override {
    applied.push_back({.HTTPChallenges = std::move(http), .TLSChallenges = std::move(tls)});
  }
  std::vector<::engine::provider::acme::StoredChallengeData> applied;
};

// Follows one service through versions 2, 1, 3 and 4: applied, skipped as stale, applied with
// absent maps, refused as malformed. The applied count therefore goes 1, 1, 2, 2.
TEST(ProxyControllersTest, ChallengeTasksReplaceTheProxyChallengesWithTheNewestContent) {
  controllersRecordingServer server;
  controllersChallengeRecorder challenges;
  cluster::Executor executor({}, {});
  exec::ConfigSet configs;
  auto factories = ProxyFactories({.server = &server, .challenges = &challenges});
  ASSERT_TRUE(factories.contains("acmechallenges"));

  const ::engine::provider::acme::Certificate cert{
      .Domain = {.Main = "TEMP-a.example.com"}, .Certificate = "CERT", .Key = "KEY"};
  auto spec = NewChallengesSpec(
      std::map<std::string, std::map<std::string, std::string>>{{"tok", {{"h.example.com", "ka"}}}},
      std::map<std::string, ::engine::provider::acme::Certificate>{{"a.example.com", cert}}, "ingress");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->annotations().name(), "acmechallenges-ingress");
  EXPECT_EQ(spec->task().generic().kind(), "acmechallenges");
  EXPECT_EQ(spec->task().restart().condition(), api::RestartPolicy::ON_FAILURE);
  ASSERT_EQ(spec->task().placement().constraints_size(), 1);
  EXPECT_EQ(spec->task().placement().constraints(0), "engine.labels.role==ingress");
  // Byte values are base64 in the JSON: "ka" becomes "a2E=", "CERT" becomes "Q0VSVA==" and "KEY"
  // becomes "S0VZ". The domain names stay plain text.
  EXPECT_EQ(spec->task().generic().payload().value(),
            R"({"HTTPChallenges":{"tok":{"h.example.com":"a2E="}},"TLSChallenges":{"a.example.com":)"
            R"({"domain":{"main":"TEMP-a.example.com"},"certificate":"Q0VSVA==","key":"S0VZ"}}})");

  // The service id is the same for every task, so the versions are compared with each other as
  // updates of one service.
  auto task = [&](const api::ServiceSpec& s, std::uint64_t version) {
    orch_api::Task t;
    t.set_service_id("svc-acme");
    t.set_spec_version(version);
    *t.mutable_spec() = s.task();
    return t;
  };
  ASSERT_TRUE(factories.at("acmechallenges")(task(*spec, 2), executor, configs));
  ASSERT_EQ(challenges.applied.size(), 1u);
  // A missing key would make operator[] insert an empty string, which fails the comparison rather
  // than the process.
  EXPECT_EQ((*challenges.applied[0].HTTPChallenges)["tok"]["h.example.com"], "ka");
  EXPECT_EQ((*challenges.applied[0].TLSChallenges)["a.example.com"], cert);

  auto empty = NewChallengesSpec(std::nullopt, std::nullopt, "ingress");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(factories.at("acmechallenges")(task(*empty, 1), executor, configs)) << "a stale task completes";
  EXPECT_EQ(challenges.applied.size(), 1u) << "and applies nothing";
  ASSERT_TRUE(factories.at("acmechallenges")(task(*empty, 3), executor, configs));
  ASSERT_EQ(challenges.applied.size(), 2u);
  EXPECT_FALSE(challenges.applied[1].HTTPChallenges) << "null maps stay absent";

  auto broken = task(*empty, 4);
  broken.mutable_spec()->mutable_generic()->mutable_payload()->set_value("{not json");
  auto refused = factories.at("acmechallenges")(broken, executor, configs);
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check.
  EXPECT_EQ(refused.error().What().rfind("unable to unmarshal task payload: ", 0), 0u) << refused.error().What();
  EXPECT_EQ(challenges.applied.size(), 2u);
}

}  // namespace
}  // namespace ombrix::service::propagate

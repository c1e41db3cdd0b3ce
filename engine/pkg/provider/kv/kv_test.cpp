/*
 * Exercises the key-value provider against store servers it starts itself. A parameterised suite
 * repeats the same tests for each store kind, with and without TLS where kvBackends lists both,
 * while plain tests cover default settings, Init failures, certificate checks and etcd
 * authentication. The tests that read a tree write keys through a store client of their own and
 * have a provider, with a separate client, turn them into a configuration. That result is seen
 * directly from buildConfiguration, as messages on a channel after Provide, or at a listener of
 * the configuration watcher. A server that cannot be started skips the test instead of failing it.
 */
#include "engine/pkg/provider/kv/kv.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/provider/aggregator/aggregator.h"
#include "engine/pkg/provider/kv/consul/consul.h"
#include "engine/pkg/provider/kv/etcd/etcd.h"
#include "engine/pkg/provider/kv/redis/redis.h"
#include "engine/pkg/provider/kv/zk/zk.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "engine/pkg/types/client_tls.h"
#include "platform/http/certs_testing.h"
#include "platform/kvstore/consul/consul.h"
#include "platform/kvstore/etcdv3/etcdv3.h"
#include "platform/kvstore/redis/redis.h"
#include "platform/kvstore/servers_testing.h"
#include "platform/kvstore/zookeeper/zookeeper.h"
#include "platform/loopclient/loopclient.h"

namespace engine::provider::kv {
namespace {

using platform::core::Context;
namespace kvstore = platform::kvstore;
namespace dynamic = config::dynamic;
namespace static_ = config::static_;
using namespace std::chrono_literals;

// One store kind: how to start its server, the backend of its client, and its provider; with
// `tls`, the server speaks TLS only and asks for a client certificate, and every client of the
// test (its own store and the providers) is given these settings.
struct kvBackend {
  // Besides labelling the test, this selects the settings section in
  // TheWatcherQualifiesItemsWithTheProviderName and is looked for in the probe's error line. Redis
  // and zookeeper appear twice under the same name and are told apart by `tls`.
  std::string name;
  // Fills in the endpoint and, when the server could not start, the reason. The returned pointer
  // owns the server: a shared_ptr<void> still runs the deleter of the concrete type, so resetting
  // it destroys that server.
  std::function<std::shared_ptr<void>(std::string* endpoint, std::string* why)> start;
  kvstore::Backend backend;
  std::function<std::shared_ptr<kv::Provider>(static_::KVProvider)> provider;
  // What messages must carry as their provider name, and what follows the "@" of qualified items.
  std::string providerName;
  std::optional<types::ClientTLS> tls{};
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const kvBackend& b, std::ostream* os) { *os << b.name << (b.tls ? " over TLS" : ""); }

// The default `int` marks "no options": kvStartServer<EtcdServer>() then default-constructs the
// server, while passing a RedisOptions deduces that type and hands the value to the constructor.
template <typename Server, typename Options = int>
std::function<std::shared_ptr<void>(std::string*, std::string*)> kvStartServer(Options options = {}) {
  // The options are captured by value because the returned function is called long after this one
  // has returned.
  return [options](std::string* endpoint, std::string* why) -> std::shared_ptr<void> {
    std::shared_ptr<Server> server;
    if constexpr (std::is_same_v<Options, int>) {
      server = std::make_shared<Server>();
    } else {
      server = std::make_shared<Server>(options);
    }
    *endpoint = server->Endpoint();
    // `why` is left untouched on success, so callers pass an empty string and take a non-empty one
    // as the sign to skip.
    if (!server->Started()) *why = server->Why();
    return server;
  };
}

// Adapts the common settings to a flavour whose constructor wants its own settings type.
template <typename P, typename Settings>
std::function<std::shared_ptr<kv::Provider>(static_::KVProvider)> kvMakeProvider() {
  return [](static_::KVProvider settings) {
    Settings s;
    // Assigns just the KVProvider base part, so fields that the flavour adds keep the values they
    // were constructed with. Settings must derive from KVProvider for this to compile.
    static_cast<static_::KVProvider&>(s) = std::move(settings);
    return std::make_shared<P>(s);
  };
}

// The settings of a client that trusts the test servers' CA and shows the client certificate.
types::ClientTLS kvClientTLS() {
  // The servers started with requireClientCert and this client draw on the one shared TestPKI,
  // which is what lets the two sides accept each other.
  const auto& pki = kvstore::testing::TestPKI::Get();
  return {.CA = pki.ca.cert, .Cert = pki.client.cert, .Key = pki.client.key};
}

// Building the list starts no server. It holds functions that SetUp calls later, so each test run
// gets a fresh server and an empty store.
std::vector<kvBackend> kvBackends() {
  const kvstore::testing::TLSServing mutual{.requireClientCert = true};
  return {
      {"etcd", kvStartServer<kvstore::testing::EtcdServer>(), kvstore::etcdv3::New,
       kvMakeProvider<etcd::Provider, static_::EtcdProvider>(), "etcd"},
      {"redis", kvStartServer<kvstore::testing::RedisServer>(), kvstore::redis::New,
       kvMakeProvider<redis::Provider, static_::RedisProvider>(), "redis"},
      {"redis", kvStartServer<kvstore::testing::RedisServer>(kvstore::testing::RedisOptions{.tls = mutual}),
       kvstore::redis::New, kvMakeProvider<redis::Provider, static_::RedisProvider>(), "redis", kvClientTLS()},
      {"zookeeper", kvStartServer<kvstore::testing::ZooKeeperServer>(), kvstore::zookeeper::New,
       kvMakeProvider<zk::Provider, static_::ZooKeeperProvider>(), "zookeeper"},
      {"zookeeper", kvStartServer<kvstore::testing::ZooKeeperServer>(kvstore::testing::ZooKeeperOptions{.tls = mutual}),
       kvstore::zookeeper::New, kvMakeProvider<zk::Provider, static_::ZooKeeperProvider>(), "zookeeper", kvClientTLS()},
      {"consul",
       [](std::string* endpoint, std::string*) -> std::shared_ptr<void> {
         // The reason parameter is unnamed here and stays empty, so SetUp does not skip the consul
         // tests.
         auto fake = std::make_shared<kvstore::testing::FakeConsul>();
         *endpoint = fake->Endpoint();
         return fake;
       },
       kvstore::consul::New, kvMakeProvider<consul::Provider, static_::ConsulProvider>(), "consul"},
  };
}

// The store settings a provider with `tls` hands its backend.
kvstore::Config kvStoreConfig(const std::optional<types::ClientTLS>& tls) {
  kvstore::Config config;
  if (tls) {
    // A non-fatal expectation is used because ASSERT macros need a function returning void. The
    // streamed error() is evaluated only on failure, when there is an error to read; the TLS field
    // then stays unset.
    auto built = types::CreateTLSConfig({}, &*tls);
    EXPECT_TRUE(built.has_value()) << built.error().What();
    if (built) config.TLS = **built;
  }
  return config;
}

// Owns one server and one client of it per test. Tests write and delete keys through store_, while
// providers from newProvider open their own connection to the same endpoint.
class KVProviderTest : public ::testing::TestWithParam<kvBackend> {
 protected:
  void SetUp() override {
    std::string why;
    server_ = GetParam().start(&endpoint_, &why);
    // Skipping in SetUp also keeps the test body from running. TearDown still runs, and resetting
    // the null store_ is harmless.
    if (!why.empty()) GTEST_SKIP() << why;
    auto store = GetParam().backend({endpoint_}, kvStoreConfig(GetParam().tls));
    ASSERT_TRUE(store.has_value()) << store.error().What();
    store_ = std::move(*store);
    // A server that has started may not serve requests yet, so the test body waits for a first
    // answer before it writes keys.
    ASSERT_TRUE(kvstore::testing::WaitStoreAnswers(*store_)) << GetParam().name << " does not answer";
  }
  void TearDown() override {
    // The client goes first so that it never outlives the server it is connected to.
    store_.reset();
    server_.reset();
  }

  // Stops at the first pair that fails, but the fatal assertion returns from this helper alone:
  // the calling test records the failure and goes on.
  void put(const std::vector<kvstore::KVPair>& pairs) {
    for (const auto& p : pairs) ASSERT_TRUE(store_->Put({}, p.Key, p.Value).has_value()) << p.Key;
  }
  // Returns a provider that has been through Init, which Provide and buildConfiguration need for
  // their store client. Leaving out the endpoint selects the fixture's server; the
  // unreachable-store test passes another one.
  std::shared_ptr<kv::Provider> newProvider(const std::string& root, std::string endpoint = "") {
    static_::KVProvider settings{
        .RootKey = root, .Endpoints = {endpoint.empty() ? endpoint_ : endpoint}, .TLS = GetParam().tls};
    auto p = GetParam().provider(settings);
    auto st = p->Init();
    EXPECT_TRUE(st.has_value()) << st.error().What();
    return p;
  }

  std::string endpoint_;
  std::shared_ptr<void> server_;
  std::unique_ptr<kvstore::Store> store_;
};

// A PEM certificate and key, made once.
const platform::http::testing::PemPair& kvPem() {
  // Initialised on first use and then kept, so the tests that compare or send PEM content share
  // one pair and the cost of making it is paid once.
  static const auto pair = platform::http::testing::MakeCert("kv.example", {"DNS:kv.example"});
  return pair;
}

// One tree and its expected outcome. A case sets either `check` or `error`; with `error` set,
// `check` is not called and may be null.
struct kvLayoutCase {
  std::string name;
  std::vector<kvstore::KVPair> pairs;  // "R" stands for the case's root key
  std::function<void(const dynamic::Configuration&)> check;
  std::string error{};  // set: the build fails with a text that holds this
  std::string root{};   // set: the root key instead of the case's own
};

// The cases share one store, so each writes below a root of its own and must not see the keys left
// by earlier ones.
TEST_P(KVProviderTest, KeyLayoutsBecomeConfigurations) {
  const std::vector<kvLayoutCase> cases = {
      {"http routers, services and middlewares, with list entries",
       {{"R/http/routers/web/rule", "Host(`a.example`)"},
        {"R/http/routers/web/entrypoints/0", "web"},
        {"R/http/routers/web/entrypoints/1", "websecure"},
        {"R/http/routers/web/middlewares/0", "strip"},
        {"R/http/routers/web/service", "app"},
        {"R/http/services/app/loadbalancer/servers/0/url", "http://10.0.0.1:80"},
        {"R/http/services/app/loadbalancer/servers/1/url", "http://10.0.0.2:80"},
        {"R/http/middlewares/strip/stripprefix/prefixes/0", "/api"}},
       [](const dynamic::Configuration& c) {
         const auto& r = *c.HTTP->Routers.at("web");
         EXPECT_EQ(r.Rule, "Host(`a.example`)");
         // The numeric last key segment is the list position: entrypoints/0 and entrypoints/1
         // become one list in that order.
         EXPECT_EQ(r.EntryPoints.Items(), (std::vector<std::string>{"web", "websecure"}));
         EXPECT_EQ(r.Service, "app");
         const auto& servers = c.HTTP->Services.at("app")->LoadBalancer->Servers;
         ASSERT_EQ(servers.size(), 2u);
         EXPECT_EQ(servers[1].URL, "http://10.0.0.2:80");
         EXPECT_EQ(c.HTTP->Middlewares.at("strip")->StripPrefix->Prefixes.Items(), std::vector<std::string>{"/api"});
       }},
      {"tcp and udp sections",
       {{"R/tcp/routers/db/rule", "HostSNI(`*`)"},
        {"R/tcp/routers/db/service", "db"},
        {"R/tcp/services/db/loadbalancer/servers/0/address", "10.0.0.3:5432"},
        {"R/tcp/services/db/loadbalancer/terminationdelay", "50"},
        {"R/udp/services/dns/loadbalancer/servers/0/address", "10.0.0.4:53"}},
       [](const dynamic::Configuration& c) {
         EXPECT_EQ(c.TCP->Routers.at("db")->Rule, "HostSNI(`*`)");
         // Stores hold text, so "50" has to be converted to the field's number type.
         EXPECT_EQ(*c.TCP->Services.at("db")->LoadBalancer->TerminationDelay, 50);
         auto servers = c.UDP->Services.at("dns")->LoadBalancer->Servers;
         ASSERT_EQ(servers.Items().size(), 1u);
         EXPECT_EQ(servers.Items()[0].Address, "10.0.0.4:53");
         // A tree with some keys leaves the untouched section unset. The present, empty sections
         // of the next-but-one case appear only when the whole tree is empty.
         EXPECT_FALSE(c.HTTP.has_value());
       }},
      {"keys of a root that merely begins like it are not part of the tree",
       {{"Rx/http/routers/other/rule", "Host(`x`)"}, {"R/http/routers/mine/rule", "Host(`m`)"}},
       [](const dynamic::Configuration& c) {
         EXPECT_EQ(c.HTTP->Routers.size(), 1u);
         EXPECT_TRUE(c.HTTP->Routers.contains("mine"));
       }},
      {"an empty tree gives present, empty sections, which withdraw what was sent before",
       {},
       [](const dynamic::Configuration& c) {
         ASSERT_TRUE(c.HTTP && c.TCP && c.UDP);
         // IsNil tells a missing map from one that is present with no entries; the latter is what
         // withdraws routers sent earlier.
         EXPECT_FALSE(c.HTTP->Routers.IsNil());
         EXPECT_TRUE(c.HTTP->Routers.empty());
         EXPECT_FALSE(c.TCP->Services.IsNil());
         EXPECT_FALSE(c.UDP->Routers.IsNil());
       }},
      {"a certificate given as PEM content",
       {{"R/tls/certificates/0/certfile", kvPem().cert}, {"R/tls/certificates/0/keyfile", kvPem().key}},
       [](const dynamic::Configuration& c) { EXPECT_EQ(c.TLS->Certificates.size(), 1u); }},
      {"a certificate given as a file name is refused",
       {{"R/tls/certificates/0/certfile", "/etc/ssl/private/site.pem"}, {"R/tls/certificates/0/keyfile", kvPem().key}},
       nullptr,
       "certFile must be PEM content, not a file name"},
      {"a value that does not fit its field",
       {{"R/http/services/s/loadbalancer/passhostheader", "maybe"}},
       nullptr,
       "maybe"},
      {"a root key holding a slash cannot be a root name",
       {{"a/b/http/routers/r/rule", "Host(`r`)"}},
       nullptr,
       "invalid label root a",
       "a/b"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index keeps roots apart: the case at index 2 uses "layout2", and its "Rx/..." key
    // becomes "layout2x/...", a neighbour that shares the prefix but lies outside the tree.
    const std::string root = c.root.empty() ? "layout" + std::to_string(i) : c.root;
    std::vector<kvstore::KVPair> pairs;
    for (auto p : c.pairs) {
      // "R/http/routers/web/rule" in the first case becomes "layout0/http/routers/web/rule". The
      // keys of the slash case start with "a/b" and are written as they stand, matching its
      // explicit root.
      if (p.Key.starts_with("R")) p.Key = root + p.Key.substr(1);
      pairs.push_back(std::move(p));
    }
    put(pairs);
    auto provider = newProvider(root);
    auto built = provider->buildConfiguration({});
    // For failing cases the text is searched for inside the error, so context added around it does
    // not matter. The loop then moves on before `check`, which is null for them.
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_NE(built.error().What().find(c.error), std::string::npos) << built.error().What();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().What();
    c.check(*built);
  }
}

// The next message whose configuration satisfies `want`, within the limit.
std::optional<dynamic::Message> kvNextMatching(MessageChan& out,
                                               const std::function<bool(const dynamic::Configuration&)>& want,
                                               std::chrono::seconds limit = 20s) {
  // One deadline covers the whole search, not each receive, so a stream of messages that do not
  // match cannot prolong the wait. Those messages are consumed and dropped, which lets a test
  // ignore repeated or intermediate configurations.
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), limit);
  while (auto m = out.Receive(ctx)) {
    if (m->Configuration && want(*m->Configuration)) {
      cancel();
      return m;
    }
  }
  cancel();
  return std::nullopt;
}

std::string kvRuleOf(const dynamic::Configuration& c, const std::string& router) {
  // The tests run in this order so that `at` is not reached for a missing section or router. The
  // empty result lets a predicate run on any configuration, including one whose router has been
  // withdrawn.
  if (!c.HTTP || !c.HTTP->Routers.contains(router) || !c.HTTP->Routers.at(router)) return "";
  return c.HTTP->Routers.at(router)->Rule;
}

// Follows one router through creation, change and removal. Each step waits for its message before
// the next write, because two quick writes could be seen in a single listing and hide the state
// between them.
TEST_P(KVProviderTest, TheWatchSendsEveryChangeAndStopsQuietly) {
  testing::ProviderLogCapture logs;
  put({{"drovane/http/routers/web/rule", "Host(`one`)"}});
  auto provider = newProvider("drovane");
  // Nothing reads the channel until Provide has returned, so it is given room for 100 messages.
  MessageChan out(100);
  safe::Pool pool({});
  ASSERT_TRUE(provider->Provide(out, pool).has_value());

  auto first = kvNextMatching(out, [](const auto& c) { return kvRuleOf(c, "web") == "Host(`one`)"; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ProviderName, GetParam().providerName);

  put({{"drovane/http/routers/web/rule", "Host(`two`)"}});
  EXPECT_TRUE(kvNextMatching(out, [](const auto& c) { return kvRuleOf(c, "web") == "Host(`two`)"; }));

  // Emptying the tree withdraws the router.
  ASSERT_TRUE(store_->Delete({}, "drovane/http/routers/web/rule").has_value());
  // The section must be present and empty. An unset HTTP section would not satisfy this.
  EXPECT_TRUE(kvNextMatching(out, [](const auto& c) { return c.HTTP && c.HTTP->Routers.empty(); }));

  // The pool is stopped before the log is examined, so that an error logged by a watch ending
  // through cancellation would be noticed too.
  pool.Stop();
  // front() is evaluated only if the expectation fails, and then at least the offending line
  // contains "KV".
  EXPECT_FALSE(logs.Has("Cannot watch KV store")) << logs.Matching("KV").front();
  EXPECT_TRUE(logs.Has("WatchTree: drovane"));
}

// Checks three things about a dead endpoint: the probe repeats, its log line names the store and
// announces the retry, and no configuration is sent.
TEST_P(KVProviderTest, AnUnreachableStoreIsProbedAgainAndNothingIsSent) {
  testing::ProviderLogCapture logs;
  // A port that was free a moment ago stands for a store that refuses connections.
  const std::string nobody = "127.0.0.1:" + std::to_string(platform::core::testing::FreeLoopbackPort());
  auto provider = newProvider("drovane", nobody);
  MessageChan out(100);
  safe::Pool pool({});
  // Provide probes on the caller's task and does not return while the store is silent, so it needs
  // a thread of its own here.
  std::thread launch([&] { EXPECT_TRUE(provider->Provide(out, pool).has_value()); });
  auto end = std::chrono::steady_clock::now() + 20s;
  // Two matching lines are required, since one would only show a failed attempt and not that
  // another followed. The log is polled every 50 ms for up to 20 s.
  while (logs.Matching("KV connection error: KV store connection error: ").size() < 2 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  auto lines = logs.Matching("KV connection error: KV store connection error: ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(", retrying in "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().name), std::string::npos) << lines[0];
  // Stopping the pool is what ends the probing, so it has to come before the join, which would
  // otherwise wait without end. Provide still has to report success when it is stopped this way.
  pool.Stop();
  launch.join();
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), 10ms);
  // The launch thread has been joined, so a message sent by it would already be in the channel and
  // a 10 ms wait is enough.
  EXPECT_FALSE(out.Receive(ctx).has_value());
  cancel();
}

// Runs the whole path from store to listener: the aggregator builds the provider from static
// settings and the watcher delivers the merged configuration with qualified names.
TEST_P(KVProviderTest, TheWatcherQualifiesItemsWithTheProviderName) {
  put({{"drovane/http/routers/web/rule", "Host(`web`)"},
       {"drovane/http/routers/web/service", "app"},
       {"drovane/http/services/app/loadbalancer/servers/0/url", "http://127.0.0.1:1"}});
  static_::Providers sections;
  // The root key is not set here: SetDefaults makes it "drovane", the root of the keys written
  // above.
  auto settings = [&](auto& s) {
    s.SetDefaults();
    s.Endpoints = {endpoint_};
    s.TLS = GetParam().tls;
  };
  const std::string& name = GetParam().name;
  // Exactly one section is filled in per run, which is why the aggregator is expected to hold a
  // single provider.
  if (name == "etcd") settings(sections.Etcd.emplace());
  if (name == "redis") settings(sections.Redis.emplace());
  if (name == "zookeeper") settings(sections.ZooKeeper.emplace());
  if (name == "consul") settings(sections.Consul.emplace());
  auto agg = std::make_shared<aggregator::ProviderAggregator>(sections);
  ASSERT_EQ(agg->Providers().size(), 1u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  safe::Pool pool({});
  server::ConfigurationWatcher watcher(pool, agg, 0ns, {});
  watcher.AddListener("test", [&](const dynamic::Configuration& c) {
    // The listener is not called on the test's thread, so `seen` is shared under this mutex. Names
    // pile up over successive configurations, so the router and the service need not arrive in the
    // same one.
    std::lock_guard lock(mu);
    if (c.HTTP) {
      for (const auto& [router, r] : c.HTTP->Routers) seen.push_back("router " + router);
      for (const auto& [service, sv] : c.HTTP->Services) seen.push_back("service " + service);
    }
    cv.notify_all();
  });
  watcher.Start();
  // For etcd the wanted entries are "router web@etcd" and "service app@etcd".
  const std::vector<std::string> want = {"router web@" + GetParam().providerName,
                                         "service app@" + GetParam().providerName};
  {
    // The scope releases the lock before the pool and the watcher are stopped; a listener call
    // still in progress needs the mutex to finish.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] {
      return std::all_of(want.begin(), want.end(),
                         [&](const auto& w) { return std::find(seen.begin(), seen.end(), w) != seen.end(); });
    })) << ::testing::PrintToString(seen);
  }
  pool.Stop();
  watcher.Stop();
}

// GoogleTest requires distinct parameter names made of letters, digits and underscores. The suffix
// gives "redis" and "redis_tls" where the plain name would occur twice.
INSTANTIATE_TEST_SUITE_P(Stores, KVProviderTest, ::testing::ValuesIn(kvBackends()),
                         [](const auto& info) { return info.param.name + (info.param.tls ? "_tls" : ""); });

// Pins the defaults and the names each flavour passes to Init. Store type and provider name differ
// for two of them: "etcdv3" with "etcd", and "zk" with "zookeeper".
TEST(KVProviderSettingsTest, FlavoursAndTheirDefaults) {
  struct flavour {
    std::shared_ptr<kv::Provider> provider;
    std::string endpoint, typeName, storeType, providerName;
  };
  // Takes and returns the concrete settings type, so each provider constructor receives its own
  // flavour's settings and not the common base.
  auto make = [](auto settings) {
    settings.SetDefaults();
    return settings;
  };
  const std::vector<flavour> cases = {
      {std::make_shared<consul::Provider>(make(static_::ConsulProvider{})), "127.0.0.1:8500", "consul.Provider",
       "consul", "consul"},
      {std::make_shared<etcd::Provider>(make(static_::EtcdProvider{})), "127.0.0.1:2379", "etcd.Provider", "etcdv3",
       "etcd"},
      {std::make_shared<redis::Provider>(make(static_::RedisProvider{})), "127.0.0.1:6379", "redis.Provider", "redis",
       "redis"},
      {std::make_shared<zk::Provider>(make(static_::ZooKeeperProvider{})), "127.0.0.1:2181", "zk.Provider", "zk",
       "zookeeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeName);
    EXPECT_EQ(c.provider->Settings().RootKey, "drovane");
    EXPECT_EQ(c.provider->Settings().Endpoints, std::vector<std::string>{c.endpoint});
    // Making the store client does not need the store to be up.
    ASSERT_TRUE(c.provider->Init().has_value());
    EXPECT_EQ(c.provider->TypeName(), c.typeName);
    EXPECT_EQ(c.provider->StoreType(), c.storeType);
    EXPECT_EQ(c.provider->ProviderName(), c.providerName);
  }
}

// Init is not called, since the JSON is made from the settings alone. Ordinary fields must stay
// readable, so the user name and root key are checked as well as the secrets.
TEST(KVProviderSettingsTest, SecretsAreMaskedInTheStartLine) {
  static_::EtcdProvider s;
  s.SetDefaults();
  s.Username = "ombrix";
  s.Password = "s3cret";
  s.TLS = types::ClientTLS{.Cert = kvPem().cert, .Key = kvPem().key};
  auto json = etcd::Provider(s).SettingsJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("s3cret"), std::string::npos) << *json;
  // The PEM header of a private key contains these words, so finding them would mean that key
  // content had been written out.
  EXPECT_EQ(json->find("PRIVATE KEY"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"username\":\"ombrix\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"rootKey\":\"drovane\""), std::string::npos) << *json;
}

TEST(KVProviderSettingsTest, InitFailures) {
  struct initCase {
    std::string name;
    std::shared_ptr<kv::Provider> provider;
    std::string error;
  };
  auto with_tls = [](auto s, types::ClientTLS tls) {
    s.SetDefaults();
    s.TLS = std::move(tls);
    return s;
  };
  static_::EtcdProvider no_endpoint;
  const std::vector<initCase> cases = {
      {"a CA that is neither a file nor PEM",
       std::make_shared<etcd::Provider>(with_tls(static_::EtcdProvider{}, {.CA = "not a certificate"})),
       "failed to Connect to KV store: "},
      {"no endpoint", std::make_shared<etcd::Provider>(no_endpoint),
       "failed to Connect to KV store: etcd: no endpoint"},
  };
  for (const auto& c : cases) {
    auto st = c.provider->Init();
    ASSERT_FALSE(st.has_value()) << c.name;
    // Only the beginning is compared: the CA case fixes the common prefix and leaves the TLS
    // detail after it open, while the endpoint case spells out its cause.
    EXPECT_EQ(st.error().What().substr(0, c.error.size()), c.error) << c.name << ": " << st.error().What();
  }
}

// The stores that speak TLS by a connection of their own, through the provider's settings,
// against servers that ask for a client certificate: the server's certificate is checked
// against the CA (for the address or the name dialled) unless verification is skipped, and a
// refusal says which endpoint refused what.
TEST(KVProviderTLSTest, ServersAreVerifiedAndShownTheClientCertificate) {
  const auto& pki = kvstore::testing::TestPKI::Get();
  const kvstore::testing::TLSServing mutual{.requireClientCert = true};
  struct tlsStore {
    std::string name;
    std::function<std::shared_ptr<void>(std::string*, std::string*)> start;
    kvstore::Backend backend;
    std::function<std::shared_ptr<kv::Provider>(static_::KVProvider)> provider;
  };
  const std::vector<tlsStore> stores = {
      {"redis", kvStartServer<kvstore::testing::RedisServer>(kvstore::testing::RedisOptions{.tls = mutual}),
       kvstore::redis::New, kvMakeProvider<redis::Provider, static_::RedisProvider>()},
      {"zookeeper", kvStartServer<kvstore::testing::ZooKeeperServer>(kvstore::testing::ZooKeeperOptions{.tls = mutual}),
       kvstore::zookeeper::New, kvMakeProvider<zk::Provider, static_::ZooKeeperProvider>()},
  };
  struct tlsCase {
    std::string name;
    types::ClientTLS tls;
    bool byName = false;  // the endpoint names the host (localhost) instead of its address
    std::string error{};  // set: the listing fails with a text that holds this and the endpoint
  };
  // Both outcomes of each check are covered. The foreign CA fails until verification is skipped,
  // still with a client certificate the server accepts. The case without a certificate also skips
  // verification, so that the refusal can come only from the server and not from the client's own
  // check.
  const std::vector<tlsCase> cases = {
      {"the CA and the client certificate", kvClientTLS()},
      {"the server reached by its name", kvClientTLS(), true},
      {"a CA that did not sign the server's certificate",
       {.CA = pki.otherCA.cert, .Cert = pki.client.cert, .Key = pki.client.key},
       false,
       "certificate verify failed: "},
      {"the same with verification skipped",
       {.CA = pki.otherCA.cert, .Cert = pki.client.cert, .Key = pki.client.key, .InsecureSkipVerify = true}},
      {"no client certificate", {.CA = pki.ca.cert, .InsecureSkipVerify = true}, false, "certificate"},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    std::string endpoint, why;
    auto server = store.start(&endpoint, &why);
    if (!why.empty()) GTEST_SKIP() << why;
    // The key is written with settings known to be accepted, so a later failure is due to the TLS
    // settings of the case and not to a missing tree.
    auto seed = store.backend({endpoint}, kvStoreConfig(kvClientTLS()));
    ASSERT_TRUE(seed.has_value()) << seed.error().What();
    ASSERT_TRUE(kvstore::testing::WaitStoreAnswers(**seed));
    ASSERT_TRUE((*seed)->Put({}, "drovane/http/routers/web/rule", "Host(`tls`)").has_value());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string dialled = c.byName ? "localhost" + endpoint.substr(endpoint.find(':')) : endpoint;
      auto provider = store.provider({.RootKey = "drovane", .Endpoints = {dialled}, .TLS = c.tls});
      // Making the client does not connect, so Init succeeds even with settings the server will
      // refuse. The refusal surfaces in the listing below.
      ASSERT_TRUE(provider->Init().has_value());
      auto built = provider->buildConfiguration({});
      if (c.error.empty()) {
        ASSERT_TRUE(built.has_value()) << built.error().What();
        EXPECT_EQ(kvRuleOf(*built, "web"), "Host(`tls`)");
        continue;
      }
      ASSERT_FALSE(built.has_value());
      EXPECT_NE(built.error().What().find(c.error), std::string::npos) << built.error().What();
      EXPECT_NE(built.error().What().find(" " + dialled + ": "), std::string::npos) << built.error().What();
    }
  }
}

TEST(KVProviderSettingsTest, ProbeKeyIsCleaned) {
  EXPECT_EQ(ProbeKey("drovane"), "drovane/" + std::string(kProbeKeyName));
  // The doubled slash collapses and the trailing one does not add an empty segment before the
  // probe name.
  EXPECT_EQ(ProbeKey("a//b/"), "a/b/" + std::string(kProbeKeyName));
  // The size counts bytes: the name has 53 characters, and its "ç" takes two bytes in UTF-8.
  EXPECT_EQ(std::string(kProbeKeyName).size(), 54u);
}

}  // namespace
}  // namespace engine::provider::kv

namespace engine::provider::kv {
namespace {

// etcd behind TLS with authentication on: the provider reaches it with the CA and the user's
// password, and a wrong password is told by name.
TEST(KVProviderEtcdTest, TLSAndAuthentication) {
  namespace pt = platform::http::testing;
  const auto ca = pt::MakeCert("kv-test-ca", {});
  const auto leaf = pt::MakeCert("etcd", {"IP:127.0.0.1"}, &ca);
  const auto client = pt::MakeCert("kv-client", {}, &ca, true);
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/kv-etcd-tls-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before etcd is told to read it.
  std::ofstream(dir + "/cert.pem") << leaf.cert;
  std::ofstream(dir + "/key.pem") << leaf.key;
  {
    // The inner scope destroys the server before the directory with its certificate files is
    // removed.
    kvstore::testing::EtcdServer etcd({.certFile = dir + "/cert.pem", .keyFile = dir + "/key.pem"});
    if (!etcd.Started()) GTEST_SKIP() << etcd.Why();
    {
      // Users, roles and authentication through the gateway, as an operator would.
      platform::http::ClientOptions options;
      options.tls.root_cas.AppendPEM(ca.cert);
      platform::loopclient::LoopClient runner(options);
      const std::string base = "https://" + etcd.Endpoint();
      auto post = [&](const std::string& path, const std::string& body) {
        // The server may not be ready for the first call, so a request that fails or is not
        // answered with 200 is repeated, up to 100 times with 100 ms between attempts.
        for (int i = 0; i < 100; ++i) {
          auto a = runner.Do({}, {.method = "POST", .url = base + path, .body = body});
          if (a && a->status == 200) return true;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      };
      // The order matters: etcd refuses to enable authentication until a root user with the root
      // role exists, and once it is enabled these unauthenticated calls would no longer be
      // accepted.
      ASSERT_TRUE(post("/v3/auth/user/add", R"({"name":"root","password":"rootpw"})"));
      ASSERT_TRUE(post("/v3/auth/user/grant", R"({"user":"root","role":"root"})"));
      ASSERT_TRUE(post("/v3/auth/enable", "{}"));
    }
    auto make = [&](std::string password) {
      static_::EtcdProvider s;
      s.SetDefaults();
      s.Endpoints = {etcd.Endpoint()};
      s.Username = "root";
      s.Password = std::move(password);
      s.TLS = types::ClientTLS{.CA = ca.cert, .Cert = client.cert, .Key = client.key};
      auto p = std::make_shared<etcd::Provider>(s);
      EXPECT_TRUE(p->Init().has_value());
      return p;
    };
    // The configuration is built by a lambda called on the spot, because the CA has to be appended
    // after the TLS member exists.
    auto store = kvstore::etcdv3::New({etcd.Endpoint()}, [&] {
      kvstore::Config c{.Username = "root", .Password = "rootpw", .TLS = platform::http::ClientTLSConfig{}};
      c.TLS->root_cas.AppendPEM(ca.cert);
      return c;
    }());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Put({}, "drovane/http/routers/web/rule", "Host(`tls`)").has_value());

    auto built = make("rootpw")->buildConfiguration({});
    ASSERT_TRUE(built.has_value()) << built.error().What();
    EXPECT_EQ(kvRuleOf(*built, "web"), "Host(`tls`)");

    // The wrong password passes Init, as `make` expects, and is discovered only when the listing
    // authenticates. The exact text is compared so that the message keeps naming the user and
    // etcd's own reason.
    auto refused = make("wrong")->buildConfiguration({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().What(),
              "etcd: authenticating as \"root\": etcdserver: authentication failed, invalid user ID or password (400)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::provider::kv

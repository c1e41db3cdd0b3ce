// The provider service's run: the internal, TLS and Ombrix providers (and the static
// configuration's own) merged by the watcher and handed to the ingress proxies' dynamic
// service, with the chunk records and the service manager in memory.
#include "pkg/service/provider/provider.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "pkg/config/dynamic/payload.h"

namespace ombrix::service::provider {
namespace {

using namespace std::chrono_literals;
using platform::core::Context;
namespace dyn = ::engine::config::dynamic;

// Chunk records held in memory. The mutex and the map are public because the test reads the
// records while the controller's threads are still writing and removing them.
class providerChunks final : public config::chunker::Store {
 public:
  Result<std::string> CreateConfig(const Context&, const cluster::Annotation&, std::string data) override {
    std::lock_guard l(mu);
    // Ids count up from "1" and are not reused after a removal, so an old reference cannot point
    // at newer data.
    const std::string id = std::to_string(++next_);
    records[id] = std::move(data);
    return id;
  }
  Status RemoveConfigByID(const Context&, const std::string& id) override {
    std::lock_guard l(mu);
    records.erase(id);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> records;

 private:
  int next_ = 0;
};

// Keeps the last definition of every service; updates complete at once.
class providerServices final : public Scheduler {
 public:
  Status Schedule(const Context&, const api::ServiceSpec& spec) override {
    std::lock_guard l(mu);
    // Scheduling a name again overwrites its entry, so a reader sees just the newest references to
    // the chunk records.
    specs[spec.annotations().name()] = spec;
    return {};
  }
  Status Unschedule(const Context&, const std::string&) override { return {}; }
  Result<std::optional<api::Service>> GetService(const Context&, const std::string&) override {
    return std::optional<api::Service>();
  }
  // Reporting completion immediately keeps an update from holding up the propagation under test.
  Status WaitServiceUpdated(const Context&, const std::string&, std::chrono::milliseconds) override { return {}; }

  std::mutex mu;
  std::map<std::string, api::ServiceSpec> specs;
};

// Stands for the cluster's stored dynamic configuration: one router, which should come out of the
// merge as "stored@ombrix". Each call builds a new value, so polling from another thread needs no
// lock.
class providerDynamic final : public drovane::provider::DynamicConfigManager {
 public:
  Result<std::optional<dyn::Configuration>> Get(const Context&) override {
    dyn::Configuration c;
    dyn::Router r;
    r.Rule = "Path(`/stored`)";
    // The service belongs to the internal provider, hence the qualified name; the test also
    // expects that service in the merged result.
    r.Service = "noop@internal";
    c.HTTP.emplace().Routers["stored"] = r;
    return std::optional<dyn::Configuration>(c);
  }
};

// One certificate marked as the default of the "default" store. The PEM fields are plain
// placeholders, since the test checks only where the certificate ends up.
class providerCertificates final : public drovane::provider::CertificateGetter {
 public:
  Result<std::vector<tls::Certificate>> Get(const Context&) override {
    return std::vector<tls::Certificate>{{.Cert = "CERT", .Key = "KEY", .Store = "default", .IsDefault = true}};
  }
  // A fixed time, so the certificates never look changed between polls.
  Result<std::chrono::system_clock::time_point> LastModified(const Context&) override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1));
  }
};

// Runs a whole controller on its own thread and polls the fakes until the parts contributed by the
// internal, Ombrix and TLS providers have all arrived. With empty ACME options and no node lister,
// neither the certificate resolvers nor the distributed limits start.
TEST(ProviderServiceRun, MergesTheClusterProvidersForTheIngressProxies) {
  auto chunks = std::make_shared<providerChunks>();
  auto services = std::make_shared<providerServices>();
  // The short intervals keep the test quick: the first throttled call to the proxies is due 100 ms
  // after the run begins instead of two seconds.
  auto factory = NewControllerFactory(services, chunks, 1 << 20, {}, std::make_shared<providerCertificates>(),
                                      std::make_shared<providerDynamic>(), engine::log::Logger::New(),
                                      {.pollInterval = 50ms, .stopTimeout = 5s, .throttleFirst = 100ms});

  config::static_::Config cfg;
  ::engine::config::static_::EntryPoint web;
  web.SetDefaults();
  web.Address = ":8080";
  cfg.Configuration.EntryPoints["web"] = web;
  // Ping is what makes the internal provider contribute "ping@internal", and its entry point is
  // checked at the end.
  cfg.Configuration.Ping.emplace().EntryPoint = "web";
  auto spec = NewSpec(cfg);
  ASSERT_TRUE(spec);
  // The controller gets its configuration only from the JSON payload in this task, so the trip
  // through NewSpec and the factory is covered as well.
  api::Task task;
  *task.mutable_spec() = spec->task();
  cluster::Executor executor({}, {});
  platform::orchestration::exec::ConfigSet configs;
  auto controller = factory(task, executor, configs);
  ASSERT_TRUE(controller) << controller.error().What();

  auto [ctx, cancel] = platform::core::WithCancel(Context::Background());
  // The thread uses a raw pointer to the controller, and `controller` must therefore outlive the
  // join below.
  std::thread run([&, c = controller->get()] { EXPECT_TRUE(c->Wait(ctx)); });

  // The merged configuration the ingress proxies' dynamic service points at now.
  auto current = [&]() -> std::optional<dyn::Configuration> {
    std::string data;
    {
      // The service lock is held while the records are read, so the references cannot be replaced
      // halfway. Taking the second lock inside the first cannot deadlock here, because the fakes'
      // own methods take one lock each.
      std::lock_guard s(services->mu);
      auto it = services->specs.find("dynamic-ingress");
      if (it == services->specs.end()) return std::nullopt;
      std::lock_guard c(chunks->mu);
      // A configuration larger than the chunk size is spread over several records, and joining
      // them in the order of the references restores it.
      for (const auto& ref : it->second.task().configs()) data += chunks->records[ref.config_id()];
    }
    auto conf = config::dynamic::Unmarshal(data);
    // Data that does not parse counts as nothing propagated yet, and the loop tries again.
    if (!conf) return std::nullopt;
    return *conf;
  };
  // Checks something from each source: the ping router and noop service from the internal
  // provider, the stored router from the Ombrix one, the certificate and its store from the TLS
  // one.
  auto complete = [](const dyn::Configuration& c) {
    return c.HTTP && c.HTTP->Routers.contains("ping@internal") && c.HTTP->Routers.contains("stored@ombrix") &&
           c.HTTP->Services.contains("noop@internal") && c.TLS && c.TLS->Certificates.size() == 1 &&
           c.TLS->Stores.contains("default");
  };
  std::optional<dyn::Configuration> last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Providers deliver separately, so early merges may lack some of them. The loop leaves as soon
  // as a complete one is seen, and the 20 seconds are only the limit for a failing run.
  while (std::chrono::steady_clock::now() < deadline) {
    last = current();
    if (last && complete(*last)) break;
    std::this_thread::sleep_for(50ms);
  }
  // Cancelling and joining come before the fatal assertions: an ASSERT returns from the test, and
  // destroying a thread that is still joinable would terminate the process.
  cancel();
  run.join();
  ASSERT_TRUE(last) << "nothing was propagated";
  EXPECT_TRUE(complete(*last));
  EXPECT_EQ(last->HTTP->Routers["ping@internal"]->EntryPoints, (std::vector<std::string>{"web"}));
  // The certificate was marked IsDefault, so it must also be the default certificate of its store.
  ASSERT_TRUE(last->TLS->Stores["default"].DefaultCertificate);
}

// Network discovery needs the Docker provider in Swarm mode; an engine it cannot reach leaves
// it off, and the run goes on without it.
TEST(ProviderServiceRun, NetworkDiscoverySaysWhetherItRuns) {
  struct Case {
    std::string name;
    bool swarmMode;
    std::vector<std::string> logged, notLogged;
  };
  const std::string enabled = "Swarm network discovery is enabled";
  const std::string unreachable = "Unable to connect to the docker API, network discovery wont be enabled";
  // Both cases ask for network discovery and differ in swarm mode. The first must log that
  // discovery is enabled and then that the engine is out of reach; the second must log neither.
  for (const auto& c : std::vector<Case>{
           {"docker provider in swarm mode, unusable endpoint", true, {enabled, unreachable}, {}},
           {"docker provider outside swarm mode", false, {}, {enabled, unreachable}},
       }) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so lines of the first cannot satisfy or spoil the checks of the
    // second.
    auto sink = std::make_shared<engine::log::MemorySink>();
    auto factory = NewControllerFactory(std::make_shared<providerServices>(), std::make_shared<providerChunks>(),
                                        1 << 20, {}, std::make_shared<providerCertificates>(),
                                        std::make_shared<providerDynamic>(), engine::log::Logger::New({.sink = sink}),
                                        {.pollInterval = 50ms, .stopTimeout = 5s, .throttleFirst = 100ms});
    config::static_::Config cfg;
    cfg.Cluster.emplace().Swarm.emplace().NetworkDiscovery = true;
    auto& docker = cfg.Configuration.Providers.emplace().Docker.emplace();
    docker.SwarmMode = c.swarmMode;
    // A Windows named pipe, chosen as an endpoint for which no client can be set up.
    docker.Endpoint = "npipe:////./pipe/docker_engine";
    auto spec = NewSpec(cfg);
    ASSERT_TRUE(spec);
    api::Task task;
    *task.mutable_spec() = spec->task();
    cluster::Executor executor({}, {});
    platform::orchestration::exec::ConfigSet configs;
    auto controller = factory(task, executor, configs);
    ASSERT_TRUE(controller) << controller.error().What();
    // The run sets everything up before it waits for its context, which has ended already.
    auto [ctx, cancel] = platform::core::WithCancel(Context::Background());
    cancel();
    // Wait returns success even though discovery could not start: the failure is logged and the
    // rest of the run is set up and stopped as usual.
    EXPECT_TRUE((*controller)->Wait(ctx));
    auto logged = [&](const std::string& text) {
      for (const auto& line : sink->Lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    };
    // The text doubles as the failure message, so a failing case names the line it missed or
    // should not have had.
    for (const auto& text : c.logged) EXPECT_TRUE(logged(text)) << text;
    for (const auto& text : c.notLogged) EXPECT_FALSE(logged(text)) << text;
  }
}

}  // namespace
}  // namespace ombrix::service::provider

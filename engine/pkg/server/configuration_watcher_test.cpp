/*
 * Drives the watcher end to end with real pool tasks and a provider whose messages the tests send
 * by hand. WatcherTest collects what the listeners receive and what is logged; since both happen
 * on other threads, the tests poll for a count or a log text, with a bound of about ten seconds,
 * before they check. The remaining tests cover stopping the pool during a provider's launch and
 * the rules of IsEmptyConfiguration. Listener records are shared between threads and guarded by
 * the fixture's mutex.
 */
#include "engine/pkg/server/configuration_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/pkg/log/log.h"

namespace engine::server {
namespace {

namespace dynamic = config::dynamic;
using namespace std::chrono_literals;

// A provider whose configurations the test sends itself.
class TestProvider final : public Provider {
 public:
  platform::core::Status Init() override { return {}; }
  // Runs on a pool task while the test thread may already be in Send, so the queue's address is
  // handed over under the lock.
  platform::core::Status Provide(MessageChan& out, safe::Pool&) override {
    std::lock_guard l(mu_);
    out_ = &out;
    return {};
  }
  std::string TypeName() const override { return "*test.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

  // Start returns before the provider is launched, so this polls for the queue up to 1000 times,
  // 10 ms apart. The queue is used after the lock is released, as sending can wait for room.
  void Send(dynamic::Message m) {
    MessageChan* out = nullptr;
    for (int i = 0; i < 1000 && !out; ++i) {
      {
        std::lock_guard l(mu_);
        out = out_;
      }
      if (!out) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(out, nullptr);
    out->Send(std::move(m));
  }

 private:
  std::mutex mu_;
  MessageChan* out_ = nullptr;
};

// The router is stored under its bare name; after merging, the listeners see it qualified with the
// provider, so router a of provider file is found as "a@file".
dynamic::Message WithRouter(const std::string& provider, const std::string& router) {
  dynamic::Configuration c;
  c.HTTP.emplace().Routers[router] = dynamic::Router{.EntryPoints = {"web"}, .Service = "s"};
  return dynamic::Message{.ProviderName = provider, .Configuration = c};
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    previous_ = log::WithoutContext();
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  // The pool stops first, so that no task still uses the watcher, its queues or the test's log
  // sink when they are closed or replaced.
  void TearDown() override {
    pool_.Stop();
    if (watcher_) watcher_->Stop();
    log::SetLogger(previous_);
  }

  void Start(std::chrono::nanoseconds throttle, int listeners = 1) {
    watcher_ = std::make_unique<ConfigurationWatcher>(pool_, provider_, throttle, std::vector<std::string>{"web"});
    for (int i = 0; i < listeners; ++i) {
      watcher_->AddListener("listener-" + std::to_string(i), [this, i](const dynamic::Configuration& c) {
        std::lock_guard l(mu_);
        // The address serves only to compare the calls of one round and must not be dereferenced
        // later: the configuration lives no longer than LoadMessage. Recording comes before the
        // throw below, so a failing call is counted too.
        calls_.emplace_back(i, &c);
        if (i == 0) seen_.push_back(c);
        // The first listener fails on a configuration with a router named
        // "throws".
        if (i == 0 && c.HTTP && c.HTTP->Routers.contains("throws@file")) throw std::runtime_error("boom");
      });
    }
    watcher_->Start();
  }

  std::vector<dynamic::Configuration> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Waits (bounded) until the first listener has seen `n` configurations.
  bool WaitSeen(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Seen().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits (bounded) until the listeners together have been called `n` times: the first
  // listener seeing a configuration does not mean the later ones have run yet.
  bool WaitCalls(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mu_);
        if (calls_.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Searches the lines logged since SetUp, so a text that was already logged earlier in the same
  // test matches at once.
  bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& l : sink_->Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  safe::Pool pool_{platform::core::Context()};
  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::unique_ptr<ConfigurationWatcher> watcher_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger previous_ = log::WithoutContext();
  std::mutex mu_;
  std::vector<dynamic::Configuration> seen_;
  std::vector<std::pair<int, const dynamic::Configuration*>> calls_;
};

// A repeat is judged against the previous message only: of a, a, b, a the second is skipped, while
// the last passes because b came between. Waiting after each send keeps a newer message from
// replacing one still in the slot, which can happen even with a zero throttle.
TEST_F(WatcherTest, RepeatsAreSkipped) {
  Start(0s);
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(1));
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitLogged("Skipping same configuration"));
  provider_->Send(WithRouter("file", "b"));
  ASSERT_TRUE(WaitSeen(2));
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(3));
  auto seen = Seen();
  EXPECT_TRUE(seen[0].HTTP->Routers.contains("a@file"));
  EXPECT_TRUE(seen[1].HTTP->Routers.contains("b@file"));
  EXPECT_TRUE(seen[2].HTTP->Routers.contains("a@file"));
  EXPECT_TRUE(WaitLogged("Starting provider *test.Provider {}"));
}

TEST_F(WatcherTest, ThrottlingKeepsOnlyTheNewest) {
  Start(2s);
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(1));
  // These go out within the two-second pause that follows a. Each replaces the one before it in
  // the slot, so the second configuration seen holds d alone.
  for (const char* r : {"b", "c", "d"}) provider_->Send(WithRouter("file", r));
  ASSERT_TRUE(WaitSeen(2));
  auto seen = Seen();
  EXPECT_TRUE(seen[1].HTTP->Routers.contains("d@file"));
  EXPECT_FALSE(seen[1].HTTP->Routers.contains("b@file"));
  // Nothing but d waited: after the next pause nothing further arrives.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(WatcherTest, EmptyAndNilConfigurationsAreSkipped) {
  Start(0s);
  provider_->Send(dynamic::Message{.ProviderName = "file", .Configuration = std::nullopt});
  ASSERT_TRUE(WaitLogged("Received nil configuration from provider, skipping."));
  // Models do not count as content, so this is skipped although its HTTP section is present and
  // filled.
  dynamic::Configuration models_only;
  models_only.HTTP.emplace().Models["m"] = dynamic::Model{};
  provider_->Send(dynamic::Message{.ProviderName = "file", .Configuration = models_only});
  ASSERT_TRUE(WaitLogged("Skipping empty Configuration for provider file"));

  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(1));
  // An empty configuration keeps the provider's earlier items; a present empty map is not empty.
  provider_->Send(dynamic::Message{.ProviderName = "file", .Configuration = dynamic::Configuration{}});
  // The docker message follows the empty one through the same first-in first-out queue, so once
  // its configuration is seen, the empty one has been handled too and a@file can be checked for
  // survival.
  dynamic::Configuration empty_map;
  empty_map.TCP.emplace().Routers = types::Map<std::optional<dynamic::TCPRouter>>::Empty();
  provider_->Send(dynamic::Message{.ProviderName = "docker", .Configuration = empty_map});
  ASSERT_TRUE(WaitSeen(2));
  auto seen = Seen();
  EXPECT_TRUE(seen[1].HTTP->Routers.contains("a@file"));
}

TEST_F(WatcherTest, ProvidersMergeAndListenersRunInOrder) {
  Start(0s, 3);
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(1));
  // Sent only after file's configuration was seen, because the two providers have separate
  // throttling tasks and could otherwise arrive in either order.
  provider_->Send(WithRouter("docker", "b"));
  ASSERT_TRUE(WaitSeen(2));
  auto seen = Seen();
  EXPECT_TRUE(seen[1].HTTP->Routers.contains("a@file"));
  EXPECT_TRUE(seen[1].HTTP->Routers.contains("b@docker"));
  ASSERT_TRUE(WaitCalls(6));
  // Taken only after the waits, which lock the same non-recursive mutex themselves.
  std::lock_guard l(mu_);
  ASSERT_EQ(calls_.size(), 6u);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].first, static_cast<int>(i % 3));
    // i - i % 3 is the first call of the round: calls 3, 4 and 5 are all compared with call 3.
    EXPECT_EQ(calls_[i].second, calls_[i - i % 3].second);  // the same configuration for all
  }
}

TEST_F(WatcherTest, AThrowingListenerStopsNeitherTheOthersNorLaterConfigurations) {
  Start(0s, 2);
  provider_->Send(WithRouter("file", "throws"));
  ASSERT_TRUE(WaitCalls(2));
  EXPECT_TRUE(WaitLogged("level=error msg=\"Configuration listener listener-0 failed: boom\" listenerName=listener-0"))
      << ::testing::PrintToString(sink_->Lines());
  // Replaces file's earlier configuration, so the router that made the first listener throw is
  // gone from the merged result.
  provider_->Send(WithRouter("file", "a"));
  ASSERT_TRUE(WaitSeen(2));
  ASSERT_TRUE(WaitCalls(4));
  std::lock_guard l(mu_);
  // Call 0 is the first listener's, recorded before it threw; call 1 shows that the second
  // listener still ran in that round.
  EXPECT_EQ(calls_[1].first, 1);
  EXPECT_TRUE(seen_[1].HTTP->Routers.contains("a@file"));
}

// A provider whose launch takes a while and starts a routine of its own, as the aggregator does.
class SlowLaunchProvider final : public Provider {
 public:
  platform::core::Status Init() override { return {}; }
  platform::core::Status Provide(MessageChan&, safe::Pool& pool) override {
    std::this_thread::sleep_for(100ms);
    pool.GoCtx([this](const platform::core::Context&) { routineRan = true; });
    launched = true;
    return {};
  }
  std::string TypeName() const override { return "*test.SlowProvider"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

  std::atomic<bool> launched = false;
  std::atomic<bool> routineRan = false;
};

// Stopping the pool right after the start waits for the provider's launch and what it started:
// neither may run on against a pool and a channel that are gone.
TEST(WatcherStop, WaitsForTheProvidersLaunch) {
  // Declared outside the block so that it outlives the pool: the routine it starts writes to the
  // provider through a plain this.
  auto provider = std::make_shared<SlowLaunchProvider>();
  {
    safe::Pool pool{platform::core::Context()};
    ConfigurationWatcher watcher(pool, provider, 0s, {"web"});
    watcher.Start();
    pool.Stop();
    EXPECT_TRUE(provider->launched);
    EXPECT_TRUE(provider->routineRan);
    watcher.Stop();
  }
}

TEST(IsEmptyConfigurationTest, Cases) {
  struct Case {
    std::string name;
    dynamic::Configuration cfg;
    bool empty;
  };
  dynamic::Configuration routers_empty_map;
  routers_empty_map.HTTP.emplace().Routers = types::Map<std::optional<dynamic::Router>>::Empty();
  dynamic::Configuration tls_only_section;
  tls_only_section.TLS.emplace();
  dynamic::Configuration tls_stores;
  tls_stores.TLS.emplace().Stores["default"] = tls::Store{};
  dynamic::Configuration udp;
  // The entry has no value, yet its key makes the map non-nil, and that is enough to count as
  // content.
  udp.UDP.emplace().Services["s"] = std::nullopt;
  const Case cases[] = {
      {"nothing", {}, true},
      {"present empty routers map", routers_empty_map, false},
      {"tls section without material", tls_only_section, true},
      {"tls store", tls_stores, false},
      {"udp service", udp, false},
  };
  // Each case is copied because the function adds the missing sections to its argument; the second
  // check relies on that.
  for (auto c : cases) {
    EXPECT_EQ(IsEmptyConfiguration(&c.cfg), c.empty) << c.name;
    EXPECT_TRUE(c.cfg.HTTP && c.cfg.TCP && c.cfg.UDP) << c.name;
  }
  EXPECT_TRUE(IsEmptyConfiguration(nullptr));
}

}  // namespace
}  // namespace engine::server

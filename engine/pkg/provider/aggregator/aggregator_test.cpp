/*
 * Runs the aggregator with small test providers next to real file, REST, Kubernetes and internal
 * ones. The shared run helper calls Provide, stops the pool, closes the queue and only then reads
 * it, so the list of messages is complete and the reading ends. Only the file provider's message
 * has a fixed place, the first; the others are sent from separate tasks, so their names are
 * compared without regard to order. Failures that the aggregator logs instead of returning are
 * checked through captured log lines.
 */
#include "engine/pkg/provider/aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/provider/drovane/internal.h"
#include "engine/pkg/provider/file/file.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"
#include "engine/pkg/provider/kubernetes/ingress/kubernetes.h"
#include "engine/pkg/provider/log_testing.h"
#include "engine/pkg/provider/rest/rest.h"

namespace engine::provider::aggregator {
namespace {

namespace dynamic = config::dynamic;
namespace static_ = config::static_;
namespace fs = std::filesystem;

// A provider that sends one configuration under its name, or fails where told to.
class aggregatorTestProvider final : public provider::Provider {
 public:
  // Each flag breaks one stage on its own, Init, Provide or SettingsJSON, so a case can show what
  // the aggregator does when just that stage fails.
  struct Options {
    std::string name;
    bool failInit = false;
    bool failProvide = false;
    bool failSettings = false;
  };
  explicit aggregatorTestProvider(Options o) : o_(std::move(o)) {}
  platform::core::Status Init() override {
    if (o_.failInit) return platform::core::Failf("cannot init {}", o_.name);
    return platform::core::Ok();
  }
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override {
    if (o_.failProvide) return platform::core::Failf("cannot provide {}", o_.name);
    dynamic::Configuration c;
    // HTTP is optional and has to be created before a router can go in. The name "fine" gives the
    // rule Path(`/fine`).
    c.HTTP.emplace().Routers["r"] = dynamic::Router{.Rule = "Path(`/" + o_.name + "`)"};
    // The queue has room: the send succeeds even when the pool is stopped right after.
    (void)pool;
    out.Send(dynamic::Message{.ProviderName = o_.name, .Configuration = c});
    return platform::core::Ok();
  }
  std::string TypeName() const override { return "test.Provider(" + o_.name + ")"; }
  platform::core::Result<std::string> SettingsJSON() const override {
    if (o_.failSettings) return platform::core::Failf("no JSON for {}", o_.name);
    // The name is pasted in as it is, so names used in the cases have to be free of quotes and
    // backslashes.
    return "{\"name\":\"" + o_.name + "\"}";
  }

 private:
  Options o_;
};

// A file with one router, in a temporary directory removed with the object.
class aggregatorTestFile {
 public:
  explicit aggregatorTestFile(const std::string& router) {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ombrix-aggregator-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/dyn.toml";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before a provider opens the file.
    std::ofstream(path_) << "[http.routers." << router << "]\n  rule = \"Path(`/f`)\"\n  service = \"s\"\n";
  }
  ~aggregatorTestFile() { fs::remove_all(dir_); }
  static_::FileProvider Settings() const { return {.Watch = false, .Filename = path_}; }

 private:
  std::string dir_, path_;
};

// Starts the aggregator, stops its pool once every provider has returned, and gives the
// providers' names in the order their messages arrived.
std::vector<std::string> aggregatorTestRun(ProviderAggregator& agg) {
  // Nothing is received until the pool has stopped, so the queue needs room for every message of a
  // run; 100 is far above what the cases send.
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  EXPECT_TRUE(agg.Provide(chan, pool));
  // Stopping comes before closing: Stop waits for the launch tasks, so none of them can still send
  // on a closed queue. Closing then lets the Receive loop end after the last message.
  pool.Stop();
  chan.Close();
  std::vector<std::string> names;
  while (auto m = chan.Receive()) names.push_back(m->ProviderName);
  return names;
}

TEST(ProviderAggregatorTest, StartsTheConfiguredAndAddedProviders) {
  aggregatorTestFile file("fromfile");
  struct Case {
    std::string name;
    static_::Providers sections;
    std::vector<aggregatorTestProvider::Options> added;
    // A multiset ignores arrival order, which the separate tasks leave open, yet still notices a
    // message sent twice.
    std::multiset<std::string> wantSent;
    std::vector<std::string> wantLogs;
    std::vector<std::string> unwantedLogs;
  };
  // A REST section starts its provider but sends nothing during the run, so the second case
  // expects "file" alone. In the Marathon case the template action is never closed, so Init fails
  // while parsing the rule. The first case looks for \"name\" with its backslashes because the
  // captured line holds the JSON with its quotes escaped.
  const std::vector<Case> cases = {
      {"no section: only what the owner adds",
       {},
       {{.name = "internal"}},
       {"internal"},
       {"Starting provider test.Provider(internal) {\\\"name\\\":\\\"internal\\\"}"},
       {}},
      {"file and REST sections",
       {.File = file.Settings(), .Rest = static_::RestProvider{}},
       {},
       {"file"},
       {"Starting provider file.Provider", "Starting provider rest.Provider"},
       {}},
      {"a section whose Init fails is logged and the others start",
       {.Marathon = static_::MarathonProvider{.DefaultRule = "Host(`{{ .Name `)"}, .Rest = static_::RestProvider{}},
       {{.name = "after"}},
       {"after"},
       {"Error while initializing provider marathon.Provider: error while parsing default rule: ",
        "Starting provider rest.Provider"},
       {"Starting provider marathon.Provider"}},
      {"a failing Init leaves only that provider out",
       {},
       {{.name = "bad", .failInit = true}, {.name = "good"}},
       {"good"},
       {},
       {"Starting provider test.Provider(bad)"}},
      {"a failing Provide is logged; the others still run",
       {},
       {{.name = "broken", .failProvide = true}, {.name = "fine"}},
       {"fine"},
       {"Cannot start the provider test.Provider(broken): cannot provide broken"},
       {}},
      {"settings that do not serialise: debug line, still started",
       {},
       {{.name = "opaque", .failSettings = true}},
       {"opaque"},
       {"Cannot marshal the provider configuration test.Provider(opaque): no JSON for opaque"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the aggregator, whose constructor already logs sections that
    // fail to initialise.
    testing::ProviderLogCapture logs;
    ProviderAggregator agg(c.sections);
    for (const auto& o : c.added) {
      auto st = agg.AddProvider(std::make_shared<aggregatorTestProvider>(o));
      // Providers added by the owner report an Init failure through the returned status, unlike
      // those built from sections.
      EXPECT_EQ(st.has_value(), !o.failInit);
    }
    auto sent = aggregatorTestRun(agg);
    EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()), c.wantSent);
    // Each wanted text must occur in exactly one line, so a provider started twice fails the case
    // as well.
    for (const auto& want : c.wantLogs)
      EXPECT_EQ(logs.Matching(want).size(), 1u) << want << "\n" << ::testing::PrintToString(logs.Lines());
    for (const auto& unwanted : c.unwantedLogs) EXPECT_FALSE(logs.Has(unwanted)) << unwanted;
  }
}

TEST(ProviderAggregatorTest, KubernetesSectionsBecomeTheirProviders) {
  static_::Providers sections;
  sections.KubernetesIngress =
      static_::KubernetesIngressProvider{.Endpoint = "https://127.0.0.1:6443",
                                         .Token = "ingress-secret",
                                         .Namespaces = {"default"},
                                         .IngressEndpoint = static_::KubernetesIngressEndpoint{.IP = "10.0.0.1"}};
  sections.KubernetesCRD = static_::KubernetesCRDProvider{
      .Endpoint = "https://127.0.0.1:6443", .Token = "crd-secret", .LabelSelector = "app=web"};
  ProviderAggregator agg(sections);
  // A section whose Init fails is left out of the list, so a count of 2 also shows that both
  // providers were initialised.
  ASSERT_EQ(agg.Providers().size(), 2u);
  // The started order: kubernetesIngress, then kubernetesCRD.
  auto* ing = dynamic_cast<kubernetes::ingress::Provider*>(agg.Providers()[0].get());
  auto* crd = dynamic_cast<kubernetes::crd::Provider*>(agg.Providers()[1].get());
  // The casts give nullptr for a provider of another type, so a changed order stops the test here,
  // before the pointers are used.
  ASSERT_NE(ing, nullptr);
  ASSERT_NE(crd, nullptr);
  EXPECT_EQ(ing->Namespaces, (std::vector<std::string>{"default"}));
  ASSERT_TRUE(ing->IngressEndpoint);
  EXPECT_EQ(ing->IngressEndpoint->IP, "10.0.0.1");
  EXPECT_EQ(crd->LabelSelector, "app=web");
  for (const auto& p : agg.Providers()) {
    auto settings = p->SettingsJSON();
    ASSERT_TRUE(settings);
    // Both tokens, "ingress-secret" and "crd-secret", contain the word searched for, so one check
    // serves both. The endpoint check that follows makes sure the settings are not simply empty.
    EXPECT_EQ(settings->find("secret"), std::string::npos) << "the token is masked: " << *settings;
    EXPECT_NE(settings->find("https://127.0.0.1:6443"), std::string::npos) << *settings;
  }
}

TEST(ProviderAggregatorTest, TheFileProviderComesFirstAndOnlyTheLastOneCounts) {
  // The files differ only in the router name, so the received configuration tells which file was
  // read.
  aggregatorTestFile first("one"), second("two");
  ProviderAggregator agg(static_::Providers{});
  // Five ordinary providers go in before any file provider, so being added late must not cost the
  // file provider its first place.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(agg.AddProvider(
        std::make_shared<aggregatorTestProvider>(aggregatorTestProvider::Options{.name = "p" + std::to_string(i)})));
  ASSERT_TRUE(agg.AddProvider(std::make_shared<file::Provider>(first.Settings())));
  auto last_file = std::make_shared<file::Provider>(second.Settings());
  ASSERT_TRUE(agg.AddProvider(last_file));
  EXPECT_EQ(agg.FileProvider(), last_file);
  EXPECT_EQ(agg.Providers().size(), 5u);

  // Set up by hand because the run helper returns names only, and this test also looks at the
  // content of the first message.
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(agg.Provide(chan, pool));
  pool.Stop();
  chan.Close();
  auto firstMessage = chan.Receive();
  ASSERT_TRUE(firstMessage);
  EXPECT_EQ(firstMessage->ProviderName, "file");
  EXPECT_TRUE(firstMessage->Configuration->HTTP->Routers.contains("two"));
  // Starts at 1 for the message already taken. Each further message adds 1 if it comes from a file
  // and 0 otherwise, so the five others leave it at 1, while a replaced provider that still ran
  // would make it 2.
  int files = 1;
  while (auto m = chan.Receive()) files += m->ProviderName == "file";
  EXPECT_EQ(files, 1);
}

TEST(ProviderAggregatorTest, StoppingThePoolWaitsForProvidersStillStarting) {
  // A provider whose Provide keeps its launch task until the pool ends, as providers that
  // retry their connection do: after Stop nothing of it is still running.
  class slowStart final : public provider::Provider {
   public:
    explicit slowStart(std::atomic<bool>& done) : done_(done) {}
    platform::core::Status Init() override { return platform::core::Ok(); }
    platform::core::Status Provide(MessageChan&, safe::Pool& pool) override {
      // Returns only once the pool is being stopped. The extra 50 ms then keep the task busy, so a
      // Stop that did not wait would come back while done is still false.
      pool.Ctx().Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done_ = true;
      return platform::core::Ok();
    }
    std::string TypeName() const override { return "slow.Provider"; }
    platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

   private:
    std::atomic<bool>& done_;
  };
  // Declared ahead of the aggregator and the pool and so destroyed after them, since the provider
  // keeps a reference to it.
  std::atomic<bool> done = false;
  ProviderAggregator agg;
  ASSERT_TRUE(agg.AddProvider(std::make_shared<slowStart>(done)));
  ASSERT_TRUE(agg.AddProvider(std::make_shared<drovane::Provider>(static_::Configuration{})));
  MessageChan chan(100);
  safe::Pool pool(platform::core::Context::Background());
  ASSERT_TRUE(agg.Provide(chan, pool));
  // Received while slowStart is still blocked, which shows that a provider stuck in Provide does
  // not hold up the one added after it.
  auto internal = chan.Receive();
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->ProviderName, "internal");
  pool.Stop();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace engine::provider::aggregator

/*
 * Covers the ACME side of the provider service with in-memory stores and a recording scheduler, so
 * no cluster or certificate authority is involved. The first two tests take the log as their
 * evidence: every logger writes to a memory sink that is then searched for the expected line. The
 * last test drives the controller's challenge store through ChallengeScheduler and reads back what
 * reached the scheduler beneath it: first the service definition, then the wait for its update.
 */
#include "pkg/service/provider/acme.h"

#include <gtest/gtest.h>

namespace ombrix::service::provider {
namespace {

namespace static_ = ::engine::config::static_;

// Matches on a substring, because a sink line may hold more than the message, such as its level
// and fields.
bool acmeServiceLogged(const ::engine::log::MemorySink& sink, std::string_view text) {
  for (const auto& l : sink.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// With `storage` false the path is cleared after SetDefaults, since the defaults would otherwise
// fill it in again; that empty path is what makes the resolver's Init fail.
static_::CertificateResolver acmeServiceResolver(bool storage) {
  static_::CertificateResolver r;
  auto& acme = r.ACME.emplace();
  acme.SetDefaults();
  if (!storage) acme.Storage.clear();
  acme.TLSChallenge = static_::ACMETLSChallenge{};
  return r;
}

// Three entries go in and one resolver comes out: "good" initialises, "nostorage" fails and is
// logged, and "plain" is passed over.
TEST(ProviderServiceACMETest, ResolversThatFailToInitialiseAreLeftOutAndLogged) {
  auto sink = std::make_shared<::engine::log::MemorySink>();
  auto logger = ::engine::log::Logger::New({.sink = sink});
  static_::Configuration conf;
  conf.CertificatesResolvers["good"] = acmeServiceResolver(true);
  conf.CertificatesResolvers["nostorage"] = acmeServiceResolver(false);
  conf.CertificatesResolvers["plain"] = static_::CertificateResolver{};  // no acme record: no resolver
  ::engine::provider::aggregator::ProviderAggregator aggregator;
  auto tls = std::make_shared<::engine::tls::Manager>();
  auto resolvers = initACMEProviders(conf, aggregator, tls, std::make_shared<resolver::MemoryStore>(),
                                     std::make_shared<resolver::LocalChallengeStore>(), {}, logger);
  ASSERT_EQ(resolvers.size(), 1u);
  EXPECT_EQ(resolvers[0]->ResolverName(), "good");
  // The aggregator must agree with the returned list: a resolver that failed Init may not stay
  // among the providers it runs.
  EXPECT_EQ(aggregator.Providers().size(), 1u);
  EXPECT_TRUE(acmeServiceLogged(*sink,
                                "Unable to add ACME provider to the providers list: unable to initialize ACME "
                                "provider with no storage location for the certificates"));
}

// Of the four routers only "gone" is reported: "le" is known, an empty name asks for no resolver,
// and the last router has no TLS settings to look at.
TEST(ProviderServiceACMETest, RoutersNamingAResolverThatDoesNotRunAreLogged) {
  auto sink = std::make_shared<::engine::log::MemorySink>();
  auto logger = ::engine::log::Logger::New({.sink = sink});
  ::engine::config::dynamic::Configuration conf;
  auto& http = conf.HTTP.emplace();
  auto router = [](const std::string& resolver) {
    ::engine::config::dynamic::Router r;
    r.TLS = ::engine::config::dynamic::RouterTLSConfig{};
    r.TLS->CertResolver = resolver;
    return r;
  };
  http.Routers["known@file"] = router("le");
  http.Routers["unknown@file"] = router("gone");
  http.Routers["none@file"] = router("");
  http.Routers["plain@file"] = ::engine::config::dynamic::Router{};
  logUnknownResolvers(conf, {"le"}, logger);
  // The exact count proves that the other three routers stay silent.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(acmeServiceLogged(*sink, "the router unknown@file uses a non-existent resolver: gone"));
}

// Succeeds at once on every call and keeps the arguments in call order. It has no lock, so it
// suits only tests that call it from one thread at a time.
class acmeServiceRecordingScheduler final : public Scheduler {
 public:
  Status Schedule(const Context&, const api::ServiceSpec& spec) override {
    scheduled.push_back(spec);
    return {};
  }
  Status Unschedule(const Context&, const std::string&) override { return {}; }
  Result<std::optional<api::Service>> GetService(const Context&, const std::string&) override {
    // A successful result holding no service, which is different from a failed lookup.
    return std::optional<api::Service>{};
  }
  Status WaitServiceUpdated(const Context&, const std::string& name, std::chrono::milliseconds poll) override {
    waited.emplace_back(name, poll);
    return {};
  }
  std::vector<api::ServiceSpec> scheduled;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> waited;
};

TEST(ProviderServiceACMETest, TheControllerChallengeStorePropagatesThroughTheChallengeService) {
  auto services = std::make_shared<acmeServiceRecordingScheduler>();
  drovane::acme::ProviderChallengeStore store(
      std::make_shared<ChallengeScheduler>(services),
      ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr}));
  // By the time this returns, the service has been both scheduled and waited for, so the vectors
  // can be read without further waiting.
  ASSERT_TRUE(store.SetHTTPChallengeToken("tok", "h.example.com", "ka"));
  ASSERT_EQ(services->scheduled.size(), 1u);
  const auto& spec = services->scheduled[0];
  EXPECT_EQ(spec.annotations().name(), "acmechallenges-ingress");
  EXPECT_EQ(spec.task().generic().kind(), "acmechallenges");
  // The key authorisation is stored as bytes and so appears in base64: "ka" is 0x6b 0x61, which
  // encodes to "a2E=".
  EXPECT_EQ(spec.task().generic().payload().value(),
            R"({"HTTPChallenges":{"tok":{"h.example.com":"a2E="}},"TLSChallenges":{}})");
  ASSERT_EQ(services->waited.size(), 1u);
  // The store hands its poll interval over in nanoseconds and ChallengeScheduler passes on
  // milliseconds, so one second must arrive as 1000.
  EXPECT_EQ(services->waited[0], std::pair(std::string("acmechallenges-ingress"), std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace ombrix::service::provider

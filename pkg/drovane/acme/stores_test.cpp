/*
 * Drives the controller's challenge store, the proxy's challenge store and the resolver store
 * against in-memory fakes, so no cluster is needed. One fake records each spec it accepts, and the
 * tests decode the newest payload to compare it with the changes made so far. The other keeps
 * accounts and certificates in plain containers that the tests read directly. The steps inside a
 * test build on each other: a store keeps its state between calls, so later counts and contents
 * depend on the earlier writes.
 */
#include "pkg/drovane/acme/stores.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/log/log.h"

namespace ombrix::drovane::acme {
namespace {

// The service manager does not exist yet in the cluster tree; this records what the store asks
// of it and fails on demand.
class StoresTestServices : public ServiceManager {
 public:
  // Refuses before recording, so a failed call leaves `scheduled` untouched and Last() still
  // returns the payload accepted before it.
  Status Schedule(const Context&, const ChallengeServiceSpec& spec) override {
    std::lock_guard l(mu);
    if (failSchedule) return platform::core::Failf("scheduler down");
    scheduled.push_back(spec);
    return platform::core::Ok();
  }
  // Reports completion at once, so no store write blocks here, and pins the poll interval the
  // store passes to one second.
  Status WaitServiceUpdated(const Context&, const std::string& name, std::chrono::nanoseconds poll) override {
    std::lock_guard l(mu);
    waited.push_back(name);
    EXPECT_EQ(poll, std::chrono::seconds(1));
    return platform::core::Ok();
  }
  // Needs at least one accepted Schedule and a payload that parses, since neither the empty vector
  // nor a failed result is checked. The decoded data is returned by value and stays valid after
  // the lock is released.
  resolver::StoredChallengeData Last() {
    std::lock_guard l(mu);
    return *resolver::StoredChallengeDataFromJSON(scheduled.back().Payload);
  }
  std::mutex mu;
  bool failSchedule = false;
  std::vector<ChallengeServiceSpec> scheduled;
  std::vector<std::string> waited;
};

TEST(AcmeClusterStores, ProviderChallengeStorePropagatesEveryChange) {
  auto services = std::make_shared<StoresTestServices>();
  ProviderChallengeStore store(services, engine::log::WithoutContext());
  ASSERT_TRUE(store.SetHTTPChallengeToken("tok", "a.example.com", "ka1"));
  ASSERT_TRUE(store.SetHTTPChallengeToken("tok", "b.example.com", "ka2"));
  ASSERT_EQ(services->scheduled.size(), 2u);
  EXPECT_EQ(services->scheduled.back().Name, "acmechallenges-ingress");
  EXPECT_EQ(services->scheduled.back().Kind, "acmechallenges");
  EXPECT_EQ(services->waited.back(), "acmechallenges-ingress");
  // The second payload holds both domains under "tok", although each write added only one: the
  // whole content is sent, not the difference.
  EXPECT_EQ(services->Last().HTTPChallenges->at("tok").size(), 2u);

  ASSERT_TRUE(store.RemoveHTTPChallengeToken("tok", "a.example.com"));
  EXPECT_EQ(services->Last().HTTPChallenges->at("tok"), (std::map<std::string, std::string>{{"b.example.com", "ka2"}}));
  ASSERT_TRUE(store.RemoveHTTPChallengeToken("tok", "b.example.com"));
  EXPECT_TRUE(services->Last().HTTPChallenges->empty()) << "the last domain takes the token with it";
  // Removing what was never there still propagates the unchanged content.
  ASSERT_TRUE(store.RemoveTLSChallenge("never.example.com"));
  // Two token writes, two token removals and this TLS removal each scheduled once: 2 + 2 + 1 = 5.
  EXPECT_EQ(services->scheduled.size(), 5u);

  // A failed schedule leaves the change to the next successful propagation.
  services->failSchedule = true;
  auto st = store.AddTLSChallenge(
      "c.example.com",
      resolver::Certificate{.Domain = {.Main = "TEMP-c.example.com", .SANs = {}}, .Certificate = "C", .Key = "K"});
  ASSERT_FALSE(st);
  // The text nests from the outside in: the store method's prefix, then the propagation's, then
  // the scheduler's own message.
  EXPECT_EQ(st.error().What(), "unable to add TLS challenge: unable to propagate ACME challenges: scheduler down");
  services->failSchedule = false;
  // This write concerns another token, yet its payload must also carry the certificate whose
  // propagation failed: the error above did not undo the change in the store.
  ASSERT_TRUE(store.SetHTTPChallengeToken("t2", "d.example.com", "ka3"));
  auto last = services->Last();
  EXPECT_TRUE(last.TLSChallenges->contains("c.example.com"));
  EXPECT_TRUE(last.HTTPChallenges->contains("t2"));

  // The token was stored just above, so the error comes from the store refusing reads, not from a
  // missing entry.
  auto read = store.GetHTTPChallengeToken("t2", "d.example.com");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().What(), "controllers cannot read challenges");
}

TEST(AcmeClusterStores, ServerChallengeStoreIsReadOnlyAndReplacedWhole) {
  ServerChallengeStore store;
  auto before = store.GetHTTPChallengeToken("tok", "a.example.com");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().What(), R"(cannot find challenge for token "tok" of domain "a.example.com")");
  store.ApplyChallenges(std::map<std::string, std::map<std::string, std::string>>{{"tok", {{"a.example.com", "ka"}}}},
                        std::nullopt);
  EXPECT_EQ(*store.GetHTTPChallengeToken("tok", "a.example.com"), "ka");
  // The star unwraps the Result, and the check is on the optional inside. A missing TLS challenge
  // is thus a success without a certificate, while a missing HTTP token is an error.
  EXPECT_FALSE(*store.GetTLSChallenge("a.example.com"));
  // Passing no HTTP content clears the token applied before instead of keeping it. The
  // default-built certificate still counts as present.
  store.ApplyChallenges(std::nullopt, std::map<std::string, resolver::Certificate>{{"b.example.com", {}}});
  EXPECT_FALSE(store.GetHTTPChallengeToken("tok", "a.example.com")) << "each content replaces the last";
  EXPECT_TRUE(*store.GetTLSChallenge("b.example.com"));
  for (const auto& st : {store.SetHTTPChallengeToken("t", "d", "k"), store.RemoveHTTPChallengeToken("t", "d"),
                         store.AddTLSChallenge("d", {}), store.RemoveTLSChallenge("d")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "proxy cannot write challenges");
  }
}

// The cluster ACME Manager's behaviour as the resolver store needs it, in memory.
class StoresTestManager : public Manager {
 public:
  Status AddAccount(const Context&, const std::string& r, const resolver::Account& a) override {
    accounts[r] = a;
    return platform::core::Ok();
  }
  // An unknown name is a success with an empty optional, which keeps "no account yet" apart from a
  // failed lookup.
  Result<std::optional<resolver::Account>> GetAccount(const Context&, const ombrix::acme::GetAccountOpts& o) override {
    auto it = accounts.find(o.ResolverName);
    if (it == accounts.end()) return std::optional<resolver::Account>();
    return std::optional<resolver::Account>(it->second);
  }
  Result<std::vector<ombrix::acme::Certificate>> GetCertificates(const Context&,
                                                                 const ombrix::acme::GetCertificateOpts&) override {
    return certificates;
  }
  // Replaces the whole list whatever the resolver, just as GetCertificates returns it unfiltered,
  // so this fake suits tests that save for one resolver only.
  Status UpdateCertificates(const Context&, const std::string&, std::vector<ombrix::acme::Certificate> c) override {
    certificates = std::move(c);
    return platform::core::Ok();
  }
  std::map<std::string, resolver::Account> accounts;
  std::vector<ombrix::acme::Certificate> certificates;
};

TEST(AcmeClusterStores, ResolverStoreStampsTheCAServer) {
  auto manager = std::make_shared<StoresTestManager>();
  engine::types::Map<engine::config::static_::CertificateResolver> resolvers;
  engine::config::static_::ACMEConfiguration le;
  le.CAServer = "https://ca.test/dir";
  // "le" carries ACME settings and "bare" exists without them; together with the unregistered
  // "missing" they reach both error paths and the successful one.
  resolvers.Items()["le"] = {le};
  resolvers.Items()["bare"] = {};
  Store store(manager, resolvers);

  struct Case {
    std::string resolver, err;
  };
  for (const auto& c : {Case{"missing", "unable to get the ACME account: unknown resolver"},
                        Case{"bare", "unable to get the ACME account: ACME information is not set"}}) {
    auto got = store.GetAccount(c.resolver);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.err);
  }
  EXPECT_FALSE(*store.GetAccount("le"));

  resolver::CertAndStore held{
      resolver::Certificate{
          .Domain = {.Main = "a.example.com", .SANs = {"b.example.com"}}, .Certificate = "C", .Key = "K"},
      "default"};
  // The resolver is looked up before the manager is written to, so the list must still be empty
  // after the error.
  auto missing = store.SaveCertificates("missing", {held});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "unable to find certificate resolver \"missing\"");
  EXPECT_TRUE(manager->certificates.empty()) << "nothing written";

  ASSERT_TRUE(store.SaveCertificates("le", {held}));
  ASSERT_EQ(manager->certificates.size(), 1u);
  EXPECT_EQ(manager->certificates[0].CAServer, "https://ca.test/dir");
  EXPECT_EQ(manager->certificates[0].ResolverName, "le");
  // The round trip through the cluster certificate must give back the domains, certificate, key
  // and the store name "default" unchanged.
  auto back = store.GetCertificates("le");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<resolver::CertAndStore>{held});
}

}  // namespace
}  // namespace ombrix::drovane::acme

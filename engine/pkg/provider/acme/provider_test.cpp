/*
 * Runs a resolver from configuration to saved certificate against a local pebble CA. The fixture
 * starts an HTTP and a TLS server that answer challenges out of one LocalChallengeStore, then
 * tells pebble their ports. Providers under test write their proofs into that same store, so
 * pebble's validation requests reach them through the two servers. The tests then feed in router
 * rules, or certificates and accounts placed in a store, and check what arrives on the message
 * channel and what the store holds. Background tasks do this work, so results are awaited with a
 * deadline or by polling.
 */
#include "engine/pkg/provider/acme/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/configuration_watcher.h"
#include "platform/acmeclient/pebble_testing.h"
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"

namespace engine::provider::acme {
namespace {

namespace http = platform::http;
using platform::core::Context;

// A store that refuses the first `failures` certificate saves.
class AcmeProviderFlakyStore : public MemoryStore {
 public:
  // With 2, the first two saves are refused and the third reaches MemoryStore.
  explicit AcmeProviderFlakyStore(int failures) : failures_(failures) {}
  // Only certificate saves are refused; accounts still go straight to MemoryStore, so registration
  // succeeds.
  platform::core::Status SaveCertificates(const std::string& r, const std::vector<CertAndStore>& c) override {
    // Counted before the refusal, so attempts includes the failed saves.
    ++attempts;
    // The old value is compared: starting from 2, the calls see 2, 1, then 0, which passes. Later
    // calls see negative values and pass as well.
    if (failures_-- > 0) return platform::core::Failf("store unavailable");
    return MemoryStore::SaveCertificates(r, c);
  }
  // Atomic because the provider saves from its own task while the test reads the count.
  std::atomic<int> attempts = 0;

 private:
  std::atomic<int> failures_;
};

// Builds the smallest merged configuration that makes a resolver act: one HTTP router whose rule
// carries the host names and whose TLS settings name the resolver.
config::dynamic::Configuration AcmeProviderRouters(const std::string& rule, const std::string& resolver) {
  config::dynamic::Configuration conf;
  conf.HTTP.emplace().Routers.Items()["web"] =
      config::dynamic::Router{.Rule = rule, .TLS = config::dynamic::RouterTLSConfig{.CertResolver = resolver}};
  // The TCP section is present but has no routers, so the domains come from the HTTP rule alone.
  conf.TCP.emplace();
  return conf;
}

// The resolver against pebble: HTTP-01 answered by its own handler, TLS-ALPN-01 by the TLS
// manager's handshakes, the certificates published as "<resolver>.acme".
class AcmeProviderTest : public ::testing::Test {
 protected:
  // The order matters: both answering servers must be listening before pebble is created, because
  // pebble is given their ports.
  void SetUp() override {
    challenges_ = std::make_shared<LocalChallengeStore>();
    manager_ = std::make_shared<tls::Manager>();
    Configuration dummy;
    // This provider only answers challenges. It gets no store because it is never initialised or
    // started; what links it to the providers under test is challenges_.
    auto handlerProvider = std::make_shared<Provider>(dummy, "answers", nullptr, challenges_);
    httpServer_ = std::make_unique<http::testing::TestServer>(handlerProvider->CreateHandler(
        http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
          w.WriteHeader(404);
          co_return;
        })));
    // The strong capture makes no cycle here, since this provider is never given a TLS manager.
    manager_->SetTLSAlpnGetter(
        [handlerProvider](const std::string& d) { return handlerProvider->GetTLSALPNCertificate(d); });
    types::List<std::optional<tls::CertAndStores>> none;
    types::Map<tls::Options> options;
    options.Items()["default"] = tls::Options{};
    // Registers the "default" options that the TLS server's configuration is fetched under a few
    // lines below.
    manager_->UpdateConfigs(Context(), {}, options, none);
    tlsServer_ = std::make_unique<http::testing::TestServer>(
        http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
          w.WriteHeader(200);
          co_return;
        }),
        http::ServerOptions{}, manager_->Get("default", "default").config);
    pebble_ = std::make_unique<platform::acmeclient::testing::PebbleServer>(
        platform::acmeclient::testing::PebbleOptions{.http_port = httpServer_->Port(), .tls_port = tlsServer_->Port()});
    // On failure pebble's own log is printed, as the cause is usually found there.
    ASSERT_TRUE(pebble_->Start()) << pebble_->Log();
  }

  // Makes a provider that is neither initialised nor started. Calling it twice with the same store
  // imitates a restart: the second provider sees what the first one saved.
  std::shared_ptr<Provider> NewProvider(std::shared_ptr<Store> store, bool http01) {
    Configuration c;
    c.SetDefaults();
    c.Email = "admin@acme.test";
    c.CAServer = pebble_->DirectoryURL();
    c.KeyType = "EC256";
    if (http01) {
      c.HTTPChallenge = config::static_::ACMEHTTPChallenge{.EntryPoint = "web"};
    } else {
      c.TLSChallenge.emplace();
    }
    // Sharing challenges_ is what lets the fixture's servers answer for this provider.
    auto p = std::make_shared<Provider>(c, "le", std::move(store), challenges_);
    http::ClientOptions o;
    // Pebble's directory is served under its own root, which the ACME client must be told to
    // trust.
    o.tls.root_cas.AppendPEM(pebble_->RootPEM());
    p->SetHTTPClientOptions(o);
    // A manager of its own, separate from manager_, which serves the handshakes of pebble's
    // validation.
    p->SetTLSManager(std::make_shared<tls::Manager>());
    return p;
  }

  // The next published configuration that holds `n` certificates.
  std::optional<config::dynamic::Message> WaitForCertificates(server::MessageChan& messages, std::size_t n) {
    // The 60 seconds cover the whole wait, not each message.
    auto [ctx, cancel] = platform::core::WithTimeout(Context(), std::chrono::seconds(60));
    while (auto m = messages.Receive(ctx)) {
      // Messages with another certificate count are consumed and dropped, so a later call can't
      // find them again.
      if (m->Configuration && m->Configuration->TLS && m->Configuration->TLS->Certificates.size() == n) {
        cancel();
        return m;
      }
    }
    cancel();
    return std::nullopt;
  }

  // Members are destroyed in reverse order: pebble goes first, then the servers it calls, and the
  // manager and challenge store they use last.
  std::shared_ptr<LocalChallengeStore> challenges_;
  std::shared_ptr<tls::Manager> manager_;
  std::unique_ptr<http::testing::TestServer> httpServer_, tlsServer_;
  std::unique_ptr<platform::acmeclient::testing::PebbleServer> pebble_;
};

// Each round uses a new store, so account registration is repeated for each challenge type too.
TEST_F(AcmeProviderTest, ObtainsForItsRoutersByEachChallengeAndPublishes) {
  for (bool http01 : {true, false}) {
    SCOPED_TRACE(http01 ? "http-01" : "tls-alpn-01");
    auto store = std::make_shared<MemoryStore>();
    auto p = NewProvider(store, http01);
    ASSERT_TRUE(p->Init());
    server::MessageChan messages(100);
    safe::Pool pool(Context{});
    ASSERT_TRUE(p->Provide(messages, pool));
    // Provide publishes once before any certificate exists; this message must be taken as a real
    // configuration, not skipped as empty.
    auto first = messages.Receive();
    ASSERT_TRUE(first && first->Configuration);
    EXPECT_EQ(first->ProviderName, "le.acme");
    EXPECT_TRUE(first->Configuration->TLS->Certificates.empty());
    EXPECT_TRUE(first->Configuration->HTTP->Routers.empty());
    EXPECT_FALSE(server::IsEmptyConfiguration(&*first->Configuration)) << "the watcher takes it";

    const std::string host = http01 ? "web.acme.test" : "alpn.acme.test";
    // Two hosts in one rule must give one certificate, with the first host as main name and the
    // second as a further name.
    p->ListenConfiguration(AcmeProviderRouters("Host(`" + host + "`) || Host(`www." + host + "`)", "le"));
    auto published = WaitForCertificates(messages, 1);
    ASSERT_TRUE(published) << pebble_->Log();
    const auto& entry = *published->Configuration->TLS->Certificates.front();
    EXPECT_EQ(entry.Stores, types::List<std::string>{"default"});
    auto pair = http::LoadKeyPair(*entry.Certificate.CertFile.Read(), *entry.Certificate.KeyFile.Read());
    ASSERT_TRUE(pair) << pair.error().What();
    EXPECT_EQ(pair->get()->Names(), (std::vector<std::string>{host, "www." + host}));
    // At least the leaf and one issuer: the published file must be a chain.
    EXPECT_GE(pair->get()->Chain().size(), 2u);

    auto saved = store->GetCertificates("le");
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().Certificate.Domain.Main, host);
    auto account = store->GetAccount("le");
    ASSERT_TRUE(*account);
    EXPECT_TRUE((*account)->Registration);
    // The configured key type "EC256" is recorded in the account as "P256".
    EXPECT_EQ((*account)->KeyType, "P256");
    EXPECT_TRUE(challenges_->Snapshot().HTTPChallenges->empty()) << "proofs are cleaned up";
    EXPECT_TRUE(challenges_->Snapshot().TLSChallenges->empty());
    pool.Stop();
  }
}

// Two providers run in turn on one store. The first obtains a fresh certificate; the list is then
// extended by hand, and the second provider must renew just the two added entries.
TEST_F(AcmeProviderTest, RenewsCertificatesInsideTheWindowOnStart) {
  auto store = std::make_shared<MemoryStore>();
  // One certificate that expires within a day (due), one that pebble issued for years (not due).
  auto ca = http::testing::MakeCert("Old CA", {});
  auto expiring = http::testing::MakeCert("old.acme.test", {"DNS:old.acme.test"}, &ca);
  auto p = NewProvider(store, true);
  ASSERT_TRUE(p->Init());
  {
    server::MessageChan messages(100);
    // The inner scope and Stop end the first provider's tasks before the stored list is edited, so
    // it can't save its own list over the edit.
    safe::Pool pool(Context{});
    ASSERT_TRUE(p->Provide(messages, pool));
    p->ListenConfiguration(AcmeProviderRouters("Host(`fresh.acme.test`)", "le"));
    ASSERT_TRUE(WaitForCertificates(messages, 1));
    pool.Stop();
  }
  // Positions matter below: 0 is the fresh certificate, 1 the expiring one in store "other", 2 the
  // unreadable one.
  auto held = *store->GetCertificates("le");
  held.push_back(CertAndStore{Certificate{.Domain = types::Domain{.Main = "old.acme.test", .SANs = {}},
                                          .Certificate = expiring.cert,
                                          .Key = expiring.key},
                              "other"});
  // No expiry date can be read from this entry, so it checks that such a certificate counts as
  // due.
  held.push_back(CertAndStore{Certificate{.Domain = types::Domain{.Main = "broken.acme.test", .SANs = {}},
                                          .Certificate = "not a certificate",
                                          .Key = "nor a key"},
                              "default"});
  ASSERT_TRUE(store->SaveCertificates("le", held));

  auto again = NewProvider(store, true);
  ASSERT_TRUE(again->Init());
  server::MessageChan messages(100);
  safe::Pool pool(Context{});
  ASSERT_TRUE(again->Provide(messages, pool));  // the first renewal pass runs here
  // The pass hands each renewal to the certificate watcher; wait until both were saved.
  std::vector<CertAndStore> after;
  // Polls for up to 30 s (300 times 100 ms). The size must stay 3, as a renewal replaces its entry
  // instead of adding one.
  for (int i = 0; i < 300; ++i) {
    after = *store->GetCertificates("le");
    if (after.size() == 3 && after[1].Certificate.Certificate != expiring.cert &&
        after[2].Certificate.Certificate != "not a certificate") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(platform::http::LoadKeyPair(after[2].Certificate.Certificate, after[2].Certificate.Key))
      << "an unreadable certificate is renewed";
  EXPECT_EQ(after[0].Certificate.Certificate, held[0].Certificate.Certificate) << "not due: left alone";
  EXPECT_NE(after[1].Certificate.Certificate, expiring.cert) << "due: renewed";
  EXPECT_EQ(after[1].Store, "other") << "a renewed certificate keeps its store";
  EXPECT_EQ(after[1].Certificate.Domain.Main, "old.acme.test");
  auto chain = platform::acmeclient::ParsePEMBundle(after[1].Certificate.Certificate);
  ASSERT_TRUE(chain);
  // The new leaf outlives the 30 day window, so the next pass would leave it alone.
  EXPECT_GT(chain->front().not_after, std::chrono::system_clock::now() + kRenewBefore);
  pool.Stop();
}

// Publishing must not depend on saving: a refused save still leaves the certificate held and in
// use, while the save is retried in the background.
TEST_F(AcmeProviderTest, ACertificateTheStoreRefusesIsPublishedAndSavedLater) {
  auto store = std::make_shared<AcmeProviderFlakyStore>(2);
  auto p = NewProvider(store, true);
  ASSERT_TRUE(p->Init());
  server::MessageChan messages(100);
  safe::Pool pool(Context{});
  ASSERT_TRUE(p->Provide(messages, pool));
  ASSERT_TRUE(messages.Receive());  // the empty first publication
  p->ListenConfiguration(AcmeProviderRouters("Host(`saved.acme.test`)", "le"));
  auto published = WaitForCertificates(messages, 1);
  ASSERT_TRUE(published);
  // Holds because the first retry comes only after 1 s, well after the publication is received.
  EXPECT_EQ(store->attempts, 1) << "published after the first, refused save";
  EXPECT_TRUE(store->GetCertificates("le")->empty());
  EXPECT_EQ(p->Certificates().size(), 1u);
  // Retried after 1 s, then 2 s: the third attempt is taken.
  for (int i = 0; i < 100 && store->GetCertificates("le")->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The retries need about 3 s (1 + 2), and the loop above allows 10 s.
  EXPECT_EQ(store->attempts, 3);
  EXPECT_EQ(store->GetCertificates("le")->size(), 1u);
  pool.Stop();
}

// Covers two account rules: one registered at another CA host is dropped on Init, and a new one is
// registered and saved even when no usable challenge is configured.
TEST_F(AcmeProviderTest, AccountOfAnotherCAIsReplacedAndMissingChallengeFails) {
  auto store = std::make_shared<MemoryStore>();
  auto old = NewAccount(Context(), "admin@acme.test", "RSA2048");
  // Only the host of this URI differs from pebble's; the email is the one NewProvider configures.
  old->Registration = platform::acmeclient::Registration{.Body = {}, .URI = "https://other-ca.test/acct/1"};
  ASSERT_TRUE(store->SaveAccount("le", *old));
  auto p = NewProvider(store, true);
  ASSERT_TRUE(p->Init());
  EXPECT_FALSE(p->CurrentAccount()) << "registered at another CA host: dropped";

  Configuration none = p->GetConfiguration();
  none.HTTPChallenge.reset();
  none.DNSChallenge = config::static_::ACMEDNSChallenge{};  // no provider: not usable
  // Built by hand because NewProvider always selects the HTTP or the TLS challenge.
  auto q = std::make_shared<Provider>(none, "le", store, challenges_);
  http::ClientOptions o;
  o.tls.root_cas.AppendPEM(pebble_->RootPEM());
  q->SetHTTPClientOptions(o);
  q->SetTLSManager(std::make_shared<tls::Manager>());
  ASSERT_TRUE(q->Init());
  // Called directly, without Provide, so the error comes back to the test instead of ending in a
  // task.
  auto res = q->resolveCertificate(Context(), types::Domain{.Main = "x.acme.test", .SANs = {}}, "default");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(),
            "cannot get ACME client ACME challenge not specified, please select TLS or HTTP or DNS Challenge");
  auto saved = *store->GetAccount("le");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Registration) << "registered and saved before the challenge check";
  EXPECT_NE(saved->Registration->URI, old->Registration->URI);
  // The dropped account had "RSA2048", so this also shows that its key was not reused.
  EXPECT_EQ(saved->KeyType, "P256") << "a new account takes the current key type";
  // Names are released after the failure, so the next configuration tries again.
  EXPECT_EQ(q->getUncheckedDomains(Context(), {"x.acme.test"}, "default"), std::vector<std::string>{"x.acme.test"});
}

}  // namespace
}  // namespace engine::provider::acme

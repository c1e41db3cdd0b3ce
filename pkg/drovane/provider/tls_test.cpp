// The TLS provider: the TLS section built from the stored certificates, and the polling loop
// that sends it only when the certificates changed.
#include "pkg/drovane/provider/tls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine/pkg/safe/pool.h"

namespace ombrix::drovane::provider {
namespace {

using namespace std::chrono_literals;
namespace etls = ::engine::tls;
using platform::core::Context;
using platform::core::Result;
using Clock = std::chrono::system_clock;

// Texts derived from the name, so "a" gives "CERT a" and "KEY a" and a mix-up shows in a
// comparison. They need not be real PEM, since createDynamicConfig only wraps them.
tls::Certificate tlsProviderCert(const std::string& name, const std::string& store, bool isDefault) {
  return {.Cert = "CERT " + name, .Key = "KEY " + name, .Store = store, .IsDefault = isDefault};
}

// Runs each row through createDynamicConfig. In the row where the later default wins, a creates
// store "s" with itself as default, b leaves the existing entry alone, and c overwrites the
// default.
TEST(TLSProviderConfiguration, StoresAndDefaults) {
  const etls::Certificate a{.CertFile = etls::FileOrContent("CERT a"), .KeyFile = etls::FileOrContent("KEY a")};
  const etls::Certificate c{.CertFile = etls::FileOrContent("CERT c"), .KeyFile = etls::FileOrContent("KEY c")};
  struct {
    std::string name;
    std::vector<tls::Certificate> certificates;
    std::map<std::string, etls::Store> stores;
    std::vector<std::string> certificateStores{};  // empty: each certificate's own store
  } cases[] = {
      {"none", {}, {}},
      {"one store without default", {tlsProviderCert("a", "s", false), tlsProviderCert("b", "s", false)}, {{"s", {}}}},
      {"the later default wins",
       {tlsProviderCert("a", "s", true), tlsProviderCert("b", "s", false), tlsProviderCert("c", "s", true)},
       {{"s", {.DefaultCertificate = c}}}},
      {"a plain certificate after the default keeps it",
       {tlsProviderCert("a", "s", true), tlsProviderCert("b", "s", false)},
       {{"s", {.DefaultCertificate = a}}}},
      {"stores apart",
       {tlsProviderCert("a", "s", true), tlsProviderCert("b", "t", false)},
       {{"s", {.DefaultCertificate = a}}, {"t", {}}}},
      // What omctl adds without --store is served by the entry points.
      {"no store name is the default store",
       {tlsProviderCert("a", "", true), tlsProviderCert("b", "", false)},
       {{"default", {.DefaultCertificate = a}}},
       {"default", "default"}},
  };
  for (const auto& tc : cases) {
    const auto conf = createDynamicConfig(tc.certificates);
    EXPECT_FALSE(conf.HTTP || conf.TCP || conf.UDP) << tc.name;
    ASSERT_TRUE(conf.TLS) << tc.name;
    EXPECT_TRUE(conf.TLS->Options.empty()) << tc.name;
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(conf.TLS->Certificates.size(), tc.certificates.size()) << tc.name;
    for (std::size_t i = 0; i < tc.certificates.size(); ++i) {
      const auto& got = *conf.TLS->Certificates[i];
      EXPECT_EQ(got.Certificate.CertFile, etls::FileOrContent(tc.certificates[i].Cert)) << tc.name;
      EXPECT_EQ(got.Certificate.KeyFile, etls::FileOrContent(tc.certificates[i].Key)) << tc.name;
      // Rows without an explicit list expect each certificate on the store it names. The last row
      // needs the list because its certificates carry no store name but must land on "default".
      const std::string store = tc.certificateStores.empty() ? tc.certificates[i].Store : tc.certificateStores[i];
      EXPECT_EQ(got.Stores, (std::vector<std::string>{store})) << tc.name;
    }
    // Copied into a std::map so the comparison works on the same type as the expected stores.
    std::map<std::string, etls::Store> stores(conf.TLS->Stores.begin(), conf.TLS->Stores.end());
    EXPECT_EQ(stores, tc.stores) << tc.name;
  }
}

// Certificates in memory whose change time and failures the test sets.
class tlsProviderSource final : public CertificateGetter {
 public:
  // Counts the call before the failure check, so failed reads are counted too; the retry test
  // depends on that.
  Result<std::vector<tls::Certificate>> Get(const Context&) override {
    std::lock_guard l(mu);
    ++gets;
    if (failGet) return platform::core::Failf("store down");
    return certificates;
  }
  // An unset time is an error, which makes the polling loop skip the tick without calling Get.
  Result<Clock::time_point> LastModified(const Context&) override {
    std::lock_guard l(mu);
    if (!modified) return platform::core::Failf("lastModified not found");
    return *modified;
  }

  // Guards the fields below, which the test changes while the polling task reads them.
  std::mutex mu;
  std::vector<tls::Certificate> certificates;
  std::optional<Clock::time_point> modified;
  bool failGet = false;
  int gets = 0;
};

// Runs the real polling loop against the in-memory source, with a 20 ms interval so that a 100 ms
// wait spans several ticks.
class TLSProviderLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<::engine::safe::Pool>(Context::Background());
    provider_ = std::make_shared<TLSProvider>(source_, 20ms, ::engine::log::Logger::New());
    ASSERT_TRUE(provider_->Provide(queue_, *pool_));
  }
  // The polling task holds queue_ by reference, so the pool is stopped while the queue still
  // exists.
  void TearDown() override { pool_->Stop(); }

  // Gives none when no message arrives within the limit, which is how the tests check that nothing
  // was sent.
  std::optional<::engine::config::dynamic::Message> next(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = platform::core::WithTimeout(Context::Background(), limit);
    auto m = queue_.Receive(ctx);
    cancel();
    return m;
  }
  // Both values change under one lock. If the loop could see the new time with the old
  // certificates, it would record that time as sent and miss the change.
  void set(std::vector<tls::Certificate> certificates, std::optional<Clock::time_point> modified) {
    std::lock_guard l(source_->mu);
    source_->certificates = std::move(certificates);
    source_->modified = modified;
  }

  std::shared_ptr<tlsProviderSource> source_ = std::make_shared<tlsProviderSource>();
  ::engine::server::MessageChan queue_{100};
  std::unique_ptr<::engine::safe::Pool> pool_;
  std::shared_ptr<TLSProvider> provider_;
};

TEST_F(TLSProviderLoop, SendsOnlyWhenTheCertificatesChanged) {
  EXPECT_FALSE(next(100ms)) << "nothing while no certificate was ever added";

  // The loop compares change times only for equality, starting from the clock's epoch, so this
  // time counts as a change and so does a later one that still lies in the future.
  const auto t1 = Clock::now();
  set({tlsProviderCert("a", "s", true)}, t1);
  auto first = next(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "tls");
  ASSERT_TRUE(first->Configuration && first->Configuration->TLS);
  EXPECT_EQ(first->Configuration->TLS->Certificates.size(), 1U);
  EXPECT_FALSE(next(100ms)) << "the same change time is not sent again";

  set({}, t1 + 1s);
  // An emptied list is still sent because its change time moved. The TLS section is present but
  // empty, which differs from sending no message.
  auto emptied = next(2s);
  ASSERT_TRUE(emptied);
  ASSERT_TRUE(emptied->Configuration && emptied->Configuration->TLS);
  EXPECT_TRUE(emptied->Configuration->TLS->Certificates.empty()) << "the last certificate removed";
  EXPECT_TRUE(emptied->Configuration->TLS->Stores.empty());
}

TEST_F(TLSProviderLoop, AFailedReadIsTriedAgain) {
  {
    // Set before the change time is published; otherwise a tick in between could read successfully
    // and send the certificate.
    std::lock_guard l(source_->mu);
    source_->failGet = true;
  }
  set({tlsProviderCert("a", "s", false)}, Clock::now());
  EXPECT_FALSE(next(100ms));
  // A failed read keeps the old change time, so every tick reads again.
  const auto deadline = Clock::now() + 5s;
  // Waits for two counted reads instead of a fixed sleep, so a slow machine only takes longer.
  // Past the deadline the loop ends anyway and the expectation reports the failure.
  for (bool done = false; !done;) {
    {
      std::lock_guard l(source_->mu);
      done = source_->gets >= 2 || Clock::now() > deadline;
      if (done) {
        EXPECT_GE(source_->gets, 2) << "the failed read was not tried again";
        source_->failGet = false;
      }
    }
    // Sleeps after the lock is released, since the polling task needs it to make the next read.
    if (!done) std::this_thread::sleep_for(10ms);
  }
  // No new change is set here: the certificate arrives only because the loop still treats the
  // earlier one as unsent.
  auto m = next(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Configuration->TLS->Certificates.size(), 1U);
}

}  // namespace
}  // namespace ombrix::drovane::provider

// The certificate manager over the records of a real one-manager cluster.
#include "pkg/tls/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/cluster/control_testing.h"
#include "pkg/tls/control_api.h"
#include "platform/http/certs_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::tls {
namespace {

namespace orch = platform::orchestration;
using platform::http::testing::MakeCert;
using platform::http::testing::PemPair;

class TLSCertificateManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<orch::testing::LocalCluster>(1);
    ASSERT_TRUE(cluster_->Start(0));
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    store_ = std::make_shared<cluster::Store>(std::make_shared<cluster::testing::LocalControl>(*cluster_));
    auto all = store_->GetConfigs(ctx_, {});
    ASSERT_TRUE(all);
    for (const auto& r : *all) ASSERT_TRUE(store_->RemoveConfigByID(ctx_, r.id()));
    manager_ = std::make_shared<CertificateManager>(std::make_shared<ClusterStore>(store_));
  }

  // The identifier of the one stored certificate for these domains on this store.
  std::string idOf(const std::string& domains, const std::string& store) {
    auto all = manager_->GetMetadata(ctx_);
    EXPECT_TRUE(all) << all.error().What();
    std::string id;
    for (const auto& m : *all) {
      std::string joined;
      for (const auto& d : m.Domains) joined += (joined.empty() ? "" : ",") + d;
      if (joined == domains && m.Store == store) id = m.ID;
    }
    EXPECT_FALSE(id.empty()) << domains << " on " << store;
    return id;
  }

  std::map<std::string, bool> defaultsByID() {
    std::map<std::string, bool> out;
    auto all = manager_->GetMetadata(ctx_);
    EXPECT_TRUE(all);
    for (const auto& m : *all) out[m.ID] = m.IsDefault;
    return out;
  }

  static inline std::unique_ptr<orch::testing::LocalCluster> cluster_;
  Context ctx_ = Context::Background();
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<CertificateManager> manager_;
};

TEST_F(TLSCertificateManagerTest, AddStoresDomainsFromTheCertificateItself) {
  const PemPair pem = MakeCert("a.example", {"DNS:a.example", "DNS:b.example"});
  ASSERT_TRUE(manager_->Add(
      ctx_,
      {.Cert = pem.cert, .Key = pem.key, .Domain = {.Main = "ignored.example", .SANs = {"x"}}, .Store = "default"}));
  auto all = manager_->Get(ctx_);
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].Domain, (tlsutil::Domain{.Main = "a.example", .SANs = {"b.example"}}));
  EXPECT_EQ((*all)[0].Cert, pem.cert);
  EXPECT_EQ((*all)[0].Key, pem.key);
  EXPECT_EQ((*all)[0].Store, "default");
  EXPECT_FALSE((*all)[0].IsDefault);

  auto meta = manager_->GetMetadata(ctx_);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 1U);
  EXPECT_EQ((*meta)[0].Domains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ((*meta)[0].Store, "default");
  // A day ahead, to the second, in UTC.
  EXPECT_EQ((*meta)[0].NotAfter.size(), std::string("2026-12-17T11:00:00Z").size()) << (*meta)[0].NotAfter;
  EXPECT_EQ((*meta)[0].NotAfter.back(), 'Z');

  auto record = store_->GetConfigByID(ctx_, (*meta)[0].ID);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->spec().annotations().name().starts_with("ombrix-tls-certificate-config-"));
  EXPECT_EQ(record->spec().annotations().labels().at("domains"), "a.example,b.example");
}

TEST_F(TLSCertificateManagerTest, AddRefusals) {
  const PemPair pem = MakeCert("dup.example", {});
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = pem.cert, .Key = pem.key, .Store = "default"}));

  const std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct {
    std::string name;
    Certificate input;
    std::string error;
  } cases[] = {
      {"not PEM", {.Cert = "garbage", .Store = "default"}, "unable to parse certificate: unable to decode certificate"},
      {"a key block", {.Cert = key_block, .Store = "default"}, "unable to parse certificate: invalid certificate"},
      {"same domains and store",
       {.Cert = pem.cert, .Key = pem.key, .Store = "default"},
       R"(certificate(s) for "dup.example" on store "default" already exist)"},
  };
  for (const auto& c : cases) {
    auto st = manager_->Add(ctx_, c.input);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.error) << c.name;
  }
  auto all = manager_->Get(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1U) << "a refused Add writes nothing";

  EXPECT_TRUE(manager_->Add(ctx_, {.Cert = pem.cert, .Key = pem.key, .Store = "other"})) << "another store accepts it";
}

TEST_F(TLSCertificateManagerTest, OneDefaultPerStore) {
  const PemPair first = MakeCert("first.example", {});
  const PemPair second = MakeCert("second.example", {});
  const PemPair elsewhere = MakeCert("elsewhere.example", {});
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = first.cert, .Key = first.key, .Store = "s", .IsDefault = true}));
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = elsewhere.cert, .Key = elsewhere.key, .Store = "t", .IsDefault = true}));
  const std::string first_id = idOf("first.example", "s");
  const std::string elsewhere_id = idOf("elsewhere.example", "t");
  EXPECT_TRUE(defaultsByID()[first_id]);

  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = second.cert, .Key = second.key, .Store = "s", .IsDefault = true}));
  const std::string second_id = idOf("second.example", "s");
  auto defaults = defaultsByID();
  EXPECT_FALSE(defaults[first_id]) << "replaced as its store's default, still stored";
  EXPECT_TRUE(defaults[second_id]);
  EXPECT_TRUE(defaults[elsewhere_id]) << "another store's default stays";

  auto markers = store_->GetConfigs(ctx_, {.Prefixes = {std::string(kDefaultCertificatePrefix)}});
  ASSERT_TRUE(markers);
  EXPECT_EQ(markers->size(), 2U);

  auto got = manager_->Get(ctx_);
  ASSERT_TRUE(got);
  int default_count = 0;
  for (const auto& c : *got) default_count += c.IsDefault ? 1 : 0;
  EXPECT_EQ(default_count, 2);
}

TEST_F(TLSCertificateManagerTest, RemoveTakesTheMarkerOfItsOwnDefaultOnly) {
  const PemPair def = MakeCert("def.example", {});
  const PemPair plain = MakeCert("plain.example", {});
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = def.cert, .Key = def.key, .Store = "s", .IsDefault = true}));
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = plain.cert, .Key = plain.key, .Store = "s"}));
  auto marker_count = [&] {
    auto markers = store_->GetConfigs(ctx_, {.Prefixes = {std::string(kDefaultCertificatePrefix)}});
    EXPECT_TRUE(markers);
    return markers->size();
  };

  ASSERT_TRUE(manager_->Remove(ctx_, idOf("plain.example", "s")));
  EXPECT_EQ(marker_count(), 1U) << "removing a non-default certificate leaves the marker";

  ASSERT_TRUE(manager_->Remove(ctx_, idOf("def.example", "s")));
  EXPECT_EQ(marker_count(), 0U);
  auto all = manager_->Get(ctx_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(TLSCertificateManagerTest, RemoveRefusesOtherRecords) {
  const PemPair pem = MakeCert("r.example", {});
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = pem.cert, .Key = pem.key, .Store = "s", .IsDefault = true}));
  auto markers = store_->GetConfigs(ctx_, {.Prefixes = {std::string(kDefaultCertificatePrefix)}});
  auto last = store_->GetConfigs(ctx_, {.Names = {std::string(kLastModifiedName)}});
  ASSERT_TRUE(markers && last);
  ASSERT_EQ(markers->size(), 1U);
  ASSERT_EQ(last->size(), 1U);
  for (const std::string& id : {markers->front().id(), last->front().id()}) {
    auto st = manager_->Remove(ctx_, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "unable to get TLS certificate \"" + id + "\"");
  }
  auto missing = manager_->Remove(ctx_, "no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("unable to get TLS certificate \"no-such-id\": "))
      << missing.error().What();
  EXPECT_EQ(manager_->Get(ctx_)->size(), 1U);
}

TEST_F(TLSCertificateManagerTest, LastModifiedMovesOnEveryChange) {
  auto none = manager_->LastModified(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "lastModified not found");

  const PemPair pem = MakeCert("lm.example", {});
  ASSERT_TRUE(manager_->Add(ctx_, {.Cert = pem.cert, .Key = pem.key, .Store = "s"}));
  auto after_add = manager_->LastModified(ctx_);
  ASSERT_TRUE(after_add) << after_add.error().What();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  ASSERT_TRUE(manager_->Remove(ctx_, idOf("lm.example", "s")));
  auto after_remove = manager_->LastModified(ctx_);
  ASSERT_TRUE(after_remove);
  EXPECT_GT(*after_remove, *after_add);
  EXPECT_LE(*after_remove, std::chrono::system_clock::now());
  auto last = store_->GetConfigs(ctx_, {.Names = {std::string(kLastModifiedName)}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 1U) << "one last-modified record, replaced";
}

TEST_F(TLSCertificateManagerTest, ControlAPIDelegate) {
  ControlAPICertificates api(manager_);
  const PemPair pem = MakeCert("api.example", {"DNS:www.api.example"});
  ASSERT_TRUE(api.Add(ctx_, {.Cert = pem.cert, .Key = pem.key, .Store = "default", .IsDefault = true}));
  auto listed = api.GetMetadata(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].Domains, (std::vector<std::string>{"api.example", "www.api.example"}));
  EXPECT_TRUE((*listed)[0].IsDefault);
  ASSERT_TRUE(api.Remove(ctx_, (*listed)[0].ID));
  EXPECT_TRUE(api.GetMetadata(ctx_)->empty());
}

TEST(TLSCertificateRecord, JSONRoundTripInBase64) {
  const Certificate c{
      .Cert = "-----BEGIN CERTIFICATE-----\n", .Key = "k", .Domain = {.Main = "m", .SANs = {"s"}}, .Store = "st"};
  const std::string json = MarshalCertificate(c);
  EXPECT_NE(json.find(R"("cert":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==")"), std::string::npos) << json;
  EXPECT_EQ(json.find("IsDefault"), std::string::npos);
  auto back = UnmarshalCertificate(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(UnmarshalCertificate("{"));
}

}  // namespace
}  // namespace ombrix::tls

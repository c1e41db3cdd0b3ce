#include "engine/pkg/tls/certificate_store.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/pkg/tls/generate/generate.h"
#include "platform/http/certs_testing.h"

namespace engine::tls {
namespace {

using platform::http::testing::MakeCert;
using platform::http::testing::PemPair;

Certificate Record(const PemPair& c) { return Certificate{c.cert, c.key}; }

TEST(CertificateStore, NameKeys) {
  struct Case {
    std::string cn;
    std::vector<std::string> sans;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"a.b.c", {"DNS:d.b.c", "DNS:a.b.c"}, "a.b.c,d.b.c"},
      {"w.b.c", {"DNS:w.b.c", "DNS:a.b.c"}, "w.b.c,a.b.c"},
      // The common name is compared with the alternative names before lower-casing.
      {"A.b.c", {"DNS:a.b.c"}, "a.b.c,a.b.c"},
      {"", {"DNS:z.b.c", "DNS:Y.b.c", "IP:10.0.0.1", "IP:::1"}, "y.b.c,z.b.c,10.0.0.1,::1"},
      {"127.0.0.1", {"IP:127.0.0.1", "IP:127.0.0.2"}, "127.0.0.1,127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CertificateMaps maps;
    ASSERT_TRUE(AppendCertificate(Record(MakeCert(c.cn, c.sans)), maps, "default"));
    ASSERT_EQ(maps["default"].size(), 1u);
    EXPECT_EQ(maps["default"].begin()->first, c.key);
  }
}

TEST(CertificateStore, FirstCertificateUnderAKeyStays) {
  CertificateMaps maps;
  auto first = MakeCert("a.b.c", {});
  ASSERT_TRUE(AppendCertificate(Record(first), maps, "s"));
  ASSERT_TRUE(AppendCertificate(Record(MakeCert("a.b.c", {})), maps, "s"));
  ASSERT_EQ(maps["s"].size(), 1u);
  EXPECT_EQ(maps["s"]["a.b.c"]->Leaf().PEM(), first.cert);
}

TEST(CertificateStore, AppendErrors) {
  CertificateMaps maps;
  auto st = AppendCertificate(Certificate{"not a pem", "not a key"}, maps, "default");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("unable to generate TLS certificate : ")) << st.error().What();
  EXPECT_TRUE(maps["default"].empty());

  auto bad_default = buildDefaultCertificate(Certificate{"x", "y"});
  ASSERT_FALSE(bad_default);
  EXPECT_TRUE(bad_default.error().What().starts_with("failed to load X509 key pair: "));
}

class BestCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    CertificateMaps maps;
    ASSERT_TRUE(AppendCertificate(Record(wildcard_), maps, "default"));
    ASSERT_TRUE(AppendCertificate(Record(exact_), maps, "default"));
    ASSERT_TRUE(AppendCertificate(Record(ip_), maps, "default"));
    store_->DynamicCerts.Set(std::make_shared<const CertMap>(maps["default"]));
  }
  std::string Chosen(std::string_view name, std::string_view local = {}) {
    auto c = store_->GetBestCertificate(name, local);
    return c ? c->Leaf().PEM() : "";
  }

  PemPair wildcard_ = MakeCert("*.b.c", {});
  PemPair exact_ = MakeCert("a.b.c", {});
  PemPair ip_ = MakeCert("", {"IP:127.0.0.1"});
  CertificateStorePtr store_ = NewCertificateStore();
};

TEST_F(BestCertificate, ExactBeforeWildcard) {
  EXPECT_EQ(Chosen("a.b.c"), exact_.cert);
  EXPECT_EQ(Chosen("e.b.c"), wildcard_.cert);
  EXPECT_EQ(Chosen(" A.B.C "), exact_.cert);
  EXPECT_EQ(Chosen("x.y.b.c"), "");
  EXPECT_EQ(Chosen("b.c"), "");
}

TEST_F(BestCertificate, WithoutServerNameUsesLocalAddressAndCachesIt) {
  EXPECT_EQ(Chosen("", "127.0.0.1:443"), ip_.cert);
  EXPECT_TRUE(store_->CertCache.Get("127.0.0.1").has_value());
  EXPECT_EQ(Chosen("", "no-port"), "");
}

TEST_F(BestCertificate, ChoiceIsCachedUntilReset) {
  EXPECT_EQ(Chosen("e.b.c"), wildcard_.cert);
  // A new map does not change a cached choice...
  store_->DynamicCerts.Set(std::make_shared<const CertMap>());
  EXPECT_EQ(Chosen("e.b.c"), wildcard_.cert);
  // ...until the cache is reset; a miss is not cached.
  store_->ResetCache();
  EXPECT_EQ(Chosen("e.b.c"), "");
  EXPECT_FALSE(store_->CertCache.Get("e.b.c").has_value());
}

TEST(DefaultCertificate, GeneratedNamesAndDomains) {
  auto [a, err_a] = buildCertificateStore(platform::core::Context(), std::nullopt);
  auto [b, err_b] = buildCertificateStore(platform::core::Context(), std::nullopt);
  ASSERT_FALSE(err_a);
  ASSERT_FALSE(err_b);
  CertificateMaps maps;
  ASSERT_TRUE(AppendCertificate(Record(MakeCert("a.b.c", {"DNS:d.b.c"})), maps, "default"));
  a->DynamicCerts.Set(std::make_shared<const CertMap>(maps["default"]));

  auto domains = a->GetAllDomains();
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0], "DROVANE DEFAULT CERT");
  const std::regex generated("[0-9a-f]{32}\\.[0-9a-f]{32}\\.drovane\\.default");
  EXPECT_TRUE(std::regex_match(domains[1], generated)) << domains[1];
  EXPECT_EQ(domains[2], "a.b.c,d.b.c");
  auto other = b->GetAllDomains();
  ASSERT_EQ(other.size(), 2u);
  EXPECT_NE(other[1], domains[1]);
}

TEST(DefaultCertificate, GeneratedCertificateFields) {
  auto pems = generate::KeyPair("x.drovane.default", std::nullopt);
  ASSERT_TRUE(pems);
  EXPECT_TRUE(pems->key.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto pair = platform::http::LoadKeyPair(pems->cert, pems->key);
  ASSERT_TRUE(pair);
  X509* x = (*pair)->Leaf().x509.get();
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_KEY_AGREEMENT);
  EXPECT_EQ(X509_check_host(x, "x.drovane.default", 0, 0, nullptr), 1);
  // Valid for a year.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 365);
}

TEST(TruncatedName, Table) {
  const std::string long_pem = "-----BEGIN CERTIFICATE-----\n" + std::string(60, 'A') + "\n-----END";
  const std::string short_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  EXPECT_EQ(GetTruncatedCertificateName(Certificate{long_pem, ""}), std::string(50, 'A'));
  EXPECT_EQ(GetTruncatedCertificateName(Certificate{short_pem, ""}), short_pem);
  EXPECT_EQ(GetTruncatedCertificateName(Certificate{"/etc/cert.pem", ""}), "/etc/cert.pem");
}

}  // namespace
}  // namespace engine::tls

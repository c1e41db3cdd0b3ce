#include "engine/pkg/types/client_tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/pkg/config/dynamic/client_tls.h"
#include "platform/http/certs_testing.h"

namespace engine::types {
namespace {

class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = platform::http::testing::MakeCert("client.test", {"DNS:client.test"});
    dir_ = ::testing::TempDir();
    cert_file_ = Write("cert.pem", pem_.cert);
    key_file_ = Write("key.pem", pem_.key);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // Per test: ctest runs this fixture's tests in parallel processes.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string path = dir_ + "/client_tls_" + test + "_" + name;
    std::ofstream(path) << text;
    return path;
  }
  platform::http::testing::PemPair pem_;
  std::string dir_, cert_file_, key_file_;
};

TEST_F(ClientTLSTest, Cases) {
  struct Case {
    std::string name;
    ClientTLS tls;
    std::string error;  // empty: success
    std::size_t roots;
    std::size_t certs;
  };
  const Case cases[] = {
      {"insecure alone", {.InsecureSkipVerify = true}, "", 0, 0},
      {"pem texts", {.CA = pem_.cert, .Cert = pem_.cert, .Key = pem_.key}, "", 1, 1},
      {"files", {.CA = cert_file_, .Cert = cert_file_, .Key = key_file_}, "", 1, 1},
      {"cert missing",
       {.Key = pem_.key},
       "TLS Certificate or Key file must be set when TLS configuration is created",
       0,
       0},
      {"key file, cert text", {.Cert = pem_.cert, .Key = key_file_}, "TLS key is a file, but tls cert is not", 0, 0},
      {"cert file, key text", {.Cert = cert_file_, .Key = pem_.key}, "TLS cert is a file, but tls key is not", 0, 0},
      {"missing CA file is taken as PEM",
       {.CA = "/nonexistent/ca.pem", .InsecureSkipVerify = true},
       "failed to parse CA",
       0,
       0},
      {"bad key pair", {.Cert = pem_.cert, .Key = "junk"}, "failed to load TLS keypair: ", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = CreateTLSConfig({}, &c.tls);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().What().rfind(c.error, 0), 0u) << c.name << ": " << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->root_cas.Certs().size(), c.roots) << c.name;
    EXPECT_EQ((*got)->certificates.size(), c.certs) << c.name;
    EXPECT_EQ((*got)->insecure_skip_verify, c.tls.InsecureSkipVerify) << c.name;
  }
  auto none = CreateTLSConfig({}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ClientTLSTest, DynamicRecordWordsItsOwnMessageAndSetsClientAuth) {
  namespace dynamic = config::dynamic;
  dynamic::ClientTLS t{.Cert = cert_file_, .Key = pem_.key};
  auto got = dynamic::CreateTLSConfig(&t);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "tls cert is a file, but tls key is not");
  dynamic::ClientTLS optional_ca{.CA = pem_.cert, .CAOptional = true, .InsecureSkipVerify = true};
  auto setup = dynamic::CreateTLSConfig(&optional_ca);
  ASSERT_TRUE(setup && setup->has_value());
  EXPECT_EQ((*setup)->client_auth, platform::http::ClientAuthType::kVerifyClientCertIfGiven);
  dynamic::ClientTLS required_ca{.CA = pem_.cert, .InsecureSkipVerify = true};
  EXPECT_EQ((*dynamic::CreateTLSConfig(&required_ca))->client_auth,
            platform::http::ClientAuthType::kRequireAndVerifyClientCert);
  auto none = dynamic::CreateTLSConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace engine::types

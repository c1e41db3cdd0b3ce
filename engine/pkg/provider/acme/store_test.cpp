/*
 * Checks the text form of the ACME records and the bookkeeping of the local challenge store. The
 * record tests build a value, compare its JSON with a literal character for character, then parse
 * it back and expect an equal value, so writer and reader are held to the same form. Key,
 * certificate and challenge bytes show up as base64, names and settings as plain text. The other
 * tests cover the key type mapping, a new account's two kinds of key and the removal of challenges
 * one domain at a time.
 */
#include "engine/pkg/provider/acme/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/pkg/provider/acme/account.h"

namespace engine::provider::acme {
namespace {

TEST(AcmeRecords, AccountJSONKeepsTheStoredForm) {
  // The explicit length 3 fixes the key as raw bytes, and 0x30 0x82 0x01 encode to "MIIB" without
  // padding. The empty Orders and ExternalAccountBinding and the false OnlyReturnExisting are set
  // here but have no place in the expected text: the registration body drops them.
  Account a{.Email = "a@example.com",
            .Registration = platform::acmeclient::Registration{.Body = {.Status = "valid",
                                                                        .Contact = {"mailto:a@example.com"},
                                                                        .TermsOfServiceAgreed = true,
                                                                        .Orders = "",
                                                                        .OnlyReturnExisting = false,
                                                                        .ExternalAccountBinding = ""},
                                                               .URI = "https://ca.test/acct/1"},
            .PrivateKey = std::string("\x30\x82\x01", 3),
            .KeyType = "P256"};
  const std::string json = ToJSON(a);
  EXPECT_EQ(json,
            R"({"Email":"a@example.com","Registration":{"body":{"status":"valid","contact":["mailto:a@example.com"],)"
            R"("termsOfServiceAgreed":true},"uri":"https://ca.test/acct/1"},"PrivateKey":"MIIB","KeyType":"P256"})");
  auto back = AccountFromJSON(json);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, a);
  // Unlike the registration body, the account keeps its empty fields: no Email is written as ""
  // and a missing Registration as null. The single byte "k" encodes to "aw==", which covers
  // padding.
  Account unregistered{.Email = "", .Registration = std::nullopt, .PrivateKey = "k", .KeyType = "4096"};
  EXPECT_EQ(ToJSON(unregistered), R"({"Email":"","Registration":null,"PrivateKey":"aw==","KeyType":"4096"})");
  EXPECT_EQ(*AccountFromJSON(ToJSON(unregistered)), unregistered);
  // A key that does not decode fails the whole parse instead of leaving an account with an empty
  // key.
  EXPECT_FALSE(AccountFromJSON(R"({"PrivateKey":"not base64!"})"));
}

TEST(AcmeRecords, NewAccountAndKeyTypes) {
  struct Case {
    std::string setting, want;
  };
  // Names match exactly, case included, and whatever is not recognised falls back to "4096": the
  // empty setting, "ec256" and "RSA1024" all end there.
  for (const auto& c : {Case{"EC256", "P256"}, Case{"EC384", "P384"}, Case{"RSA2048", "2048"}, Case{"RSA4096", "4096"},
                        Case{"RSA8192", "8192"}, Case{"", "4096"}, Case{"ec256", "4096"}, Case{"RSA1024", "4096"}}) {
    EXPECT_EQ(GetKeyType(platform::core::Context(), c.setting), c.want) << c.setting;
  }
  auto account = NewAccount(platform::core::Context(), "a@example.com", "EC256");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->KeyType, "P256") << "the certificate key type, not the account key's";
  EXPECT_FALSE(account->Registration);
  auto key = account->GetPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsRSA());
  EXPECT_EQ(EVP_PKEY_get_bits(key->Native()), 4096);
  Account broken{.Email = "", .Registration = std::nullopt, .PrivateKey = "junk", .KeyType = ""};
  EXPECT_FALSE(broken.GetPrivateKey());
}

TEST(AcmeRecords, ChallengeDataAndCertificateJSON) {
  StoredChallengeData data;
  // The optional maps start out unset, so emplace() has to create each before it can be indexed.
  // HTTP challenges nest token, then domain; TLS challenges are keyed by domain alone.
  data.HTTPChallenges.emplace()["tok"]["a.example.com"] = "ka";
  data.TLSChallenges.emplace()["b.example.com"] =
      Certificate{.Domain = types::Domain{.Main = "TEMP-b.example.com", .SANs = {}}, .Certificate = "C", .Key = "K"};
  const std::string json = ToJSON(data);
  EXPECT_EQ(
      json,
      R"({"HTTPChallenges":{"tok":{"a.example.com":"a2E="}},)"
      R"("TLSChallenges":{"b.example.com":{"domain":{"main":"TEMP-b.example.com"},"certificate":"Qw==","key":"Sw=="}}})");
  auto back = StoredChallengeDataFromJSON(json);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, data);
  // An unset map is written as null, not {}, and null reads back as unset.
  EXPECT_EQ(ToJSON(StoredChallengeData{}), R"({"HTTPChallenges":null,"TLSChallenges":null})");
  EXPECT_EQ(*StoredChallengeDataFromJSON(R"({"HTTPChallenges":null,"TLSChallenges":null})"), StoredChallengeData{});
  EXPECT_FALSE(StoredChallengeDataFromJSON(R"({"HTTPChallenges":{"tok":"x"}})"));

  // The certificate's fields sit on the same level as "Store" in the JSON, and "sans" appears
  // because this domain has one.
  CertAndStore cs{
      Certificate{
          .Domain = types::Domain{.Main = "a.example.com", .SANs = {"b.example.com"}}, .Certificate = "C", .Key = "K"},
      "default"};
  EXPECT_EQ(
      ToJSON(cs),
      R"({"domain":{"main":"a.example.com","sans":["b.example.com"]},"certificate":"Qw==","key":"Sw==","Store":"default"})");
  EXPECT_EQ(*CertAndStoreFromJSON(ToJSON(cs)), cs);
}

TEST(AcmeRecords, LocalChallengeStoreRemovesByDomain) {
  LocalChallengeStore s;
  // Both domains share one token, so removing the first must leave the second readable.
  ASSERT_TRUE(s.SetHTTPChallengeToken("tok", "a.example.com", "ka1"));
  ASSERT_TRUE(s.SetHTTPChallengeToken("tok", "b.example.com", "ka2"));
  ASSERT_TRUE(s.RemoveHTTPChallengeToken("tok", "a.example.com"));
  auto gone = s.GetHTTPChallengeToken("tok", "a.example.com");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), R"(cannot find challenge for token "tok" of domain "a.example.com")");
  EXPECT_EQ(*s.GetHTTPChallengeToken("tok", "b.example.com"), "ka2");
  ASSERT_TRUE(s.RemoveHTTPChallengeToken("tok", "b.example.com"));
  EXPECT_FALSE(s.Snapshot().HTTPChallenges->contains("tok")) << "the last domain takes the token with it";
  // Removing something that was never stored succeeds, so a caller need not check for it first.
  EXPECT_TRUE(s.RemoveHTTPChallengeToken("never", "x.example.com"));
  EXPECT_TRUE(s.RemoveTLSChallenge("never.example.com"));
}

}  // namespace
}  // namespace engine::provider::acme
